#pragma once
// Results: fallible work returns std::expected; the error is the sentence the user or the log
// sees unless a component has its own error value type (see error_value.h).
//
// g++ 12's std::expected has no and_then/transform, so this file adds TRY-style propagation and a
// few free helpers in their place.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

template <class T = void>
using Result = std::expected<T, std::string>;

// Success of a Result<void>, for readable returns: `return support::ok();`.
inline std::expected<void, std::string> ok() { return {}; }

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// f(value) -> std::expected<U, E>; an error passes through unchanged.
template <class T, class E, class F>
auto and_then(const std::expected<T, E>& result, F&& f) {
  using Out = std::remove_cvref_t<decltype(f(*result))>;
  static_assert(detail::is_expected<Out>::value, "and_then needs a function returning std::expected");
  if (!result) return Out(std::unexpect, result.error());
  return std::forward<F>(f)(*result);
}
template <class T, class E, class F>
auto and_then(std::expected<T, E>&& result, F&& f) {
  using Out = std::remove_cvref_t<decltype(f(std::move(*result)))>;
  static_assert(detail::is_expected<Out>::value, "and_then needs a function returning std::expected");
  if (!result) return Out(std::unexpect, std::move(result).error());
  return std::forward<F>(f)(std::move(*result));
}

// f(value) -> U; gives std::expected<U, E>.
template <class T, class E, class F>
auto transform(std::expected<T, E> result, F&& f) {
  using U = std::remove_cvref_t<decltype(f(std::move(*result)))>;
  if (!result) return std::expected<U, E>(std::unexpect, std::move(result).error());
  if constexpr (std::is_void_v<U>) {
    std::forward<F>(f)(std::move(*result));
    return std::expected<void, E>();
  } else {
    return std::expected<U, E>(std::forward<F>(f)(std::move(*result)));
  }
}

// f(error) -> E2; gives std::expected<T, E2> with the value unchanged.
template <class T, class E, class F>
auto transform_error(std::expected<T, E> result, F&& f) {
  using E2 = std::remove_cvref_t<decltype(f(std::move(result).error()))>;
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return std::expected<void, E2>();
    } else {
      return std::expected<T, E2>(std::move(*result));
    }
  }
  return std::expected<T, E2>(std::unexpect, std::forward<F>(f)(std::move(result).error()));
}

}  // namespace support

#define SUPPORT_RESULT_CONCAT_INNER(a, b) a##b
#define SUPPORT_RESULT_CONCAT(a, b) SUPPORT_RESULT_CONCAT_INNER(a, b)

// TRY(expr): evaluates a std::expected; on error, returns std::unexpected(error) from the
// enclosing function (whose error type must be constructible from it). One statement. A
// temporary's error is moved out; a named result is copied from, so it is never left emptied.
#define TRY(expr)                                                                                           \
  do {                                                                                                      \
    auto&& support_try_result_ = (expr);                                                                    \
    if (!support_try_result_.has_value()) {                                                                 \
      return ::std::unexpected(::std::forward<decltype(support_try_result_)>(support_try_result_).error()); \
    }                                                                                                       \
  } while (false)

// TRY_ASSIGN(var, expr): like TRY, and on success puts the value into `var`, which may be a
// declaration (`TRY_ASSIGN(auto text, read_file(path));`) or an existing variable; a temporary's
// value is moved out, a named result's copied. It expands to several statements, so it cannot be
// the lone body of an unbraced if or loop.
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL_(SUPPORT_RESULT_CONCAT(support_try_assign_, __COUNTER__), var, expr)
#define TRY_ASSIGN_IMPL_(tmp, var, expr)                                  \
  auto&& tmp = (expr);                                                    \
  if (!tmp.has_value()) {                                                 \
    return ::std::unexpected(::std::forward<decltype(tmp)>(tmp).error()); \
  }                                                                       \
  var = *::std::forward<decltype(tmp)>(tmp)
