#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "support/json/detail/codec_scalars.h"

namespace support::json::detail {

template <typename... Ts>
std::variant<Ts...>& variant_base(std::variant<Ts...>& v) {
  return v;
}
template <typename... Ts>
const std::variant<Ts...>& variant_base(const std::variant<Ts...>& v) {
  return v;
}

// A value with several JSON forms and no tag saying which: the alternatives are tried in order
// and the first that decodes wins. A plain std::variant works; a type deriving from one with a
// `static constexpr std::string_view untagged_name` names itself in the error.
template <typename T>
concept Untagged = requires(T& t) {
  variant_base(t);
};

template <typename T>
constexpr std::string_view untagged_name_of() {
  if constexpr (requires { T::untagged_name; }) {
    return T::untagged_name;
  } else {
    return {};
  }
}

template <Untagged T>
requires(!std::same_as<T, Value>) struct Codec<T> {
  using Base = std::remove_cvref_t<decltype(variant_base(std::declval<T&>()))>;

  static bool read(Reader& r, T& out) {
    r.peek();
    std::size_t at = r.offset();
    // The text is kept as a parsed value so each form can be tried against it.
    Value buffered;
    if (!r.parse_value(buffered)) return false;
    if (try_alternatives(buffered, out, std::make_index_sequence<std::variant_size_v<Base>>())) {
      return true;
    }
    return r.fail(at, no_untagged_match(untagged_name_of<T>()));
  }

  static bool from_value(const Value& v, T& out, ValueDecoder& d) {
    if (try_alternatives(v, out, std::make_index_sequence<std::variant_size_v<Base>>())) return true;
    return d.fail(no_untagged_match(untagged_name_of<T>()));
  }

  static void write(Writer& w, const T& v) {
    std::visit(
        [&w](const auto& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::write(w, alternative); },
        variant_base(v));
  }

  static Value to_value(const T& v) {
    return std::visit(
        [](const auto& alternative) {
          return Codec<std::remove_cvref_t<decltype(alternative)>>::to_value(alternative);
        },
        variant_base(v));
  }

 private:
  template <std::size_t I>
  static bool try_one(const Value& v, T& out) {
    using Alternative = std::variant_alternative_t<I, Base>;
    Alternative candidate{};
    ValueDecoder scratch;
    if (!Codec<Alternative>::from_value(v, candidate, scratch)) return false;
    variant_base(out).template emplace<I>(std::move(candidate));
    return true;
  }
  template <std::size_t... Is>
  static bool try_alternatives(const Value& v, T& out, std::index_sequence<Is...>) {
    return (try_one<Is>(v, out) || ...);
  }
};

}  // namespace support::json::detail
