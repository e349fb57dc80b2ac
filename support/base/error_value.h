#pragma once
// The shape of a component's error value: a closed kind, the payload fields the kind needs,
// display() giving the sentence the user sees and debug() for logs and test failures. The kind
// enum's underlying values are the stable index a wire carries, so enumerators are numbered
// explicitly and never reused.
//
//   enum class FetchErrorKind : std::uint8_t { Timeout = 0, Status = 1 };
//   class FetchError : public support::ErrorValue<FetchError, FetchErrorKind> {
//    public:
//     static FetchError timeout() { ... }
//     std::string display() const;
//     std::string debug() const;
//   };

#include <concepts>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "support/base/result.h"

namespace support {

template <class E>
concept DisplayableError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

template <class Derived, class KindEnum>
class ErrorValue {
  static_assert(std::is_enum_v<KindEnum>, "an error kind is an enum");

 public:
  using Kind = KindEnum;

  constexpr KindEnum kind() const { return kind_; }
  constexpr std::underlying_type_t<KindEnum> index() const { return std::to_underlying(kind_); }

  // GoogleTest and stream logging show the debug form.
  friend std::ostream& operator<<(std::ostream& os, const Derived& error) { return os << error.debug(); }

 protected:
  constexpr explicit ErrorValue(KindEnum kind) : kind_(kind) {}

 private:
  KindEnum kind_;
};

// A component result turned into a plain-text one, for callers that pass the sentence on.
template <class T, DisplayableError E>
support::Result<T> with_display_text(std::expected<T, E> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(result.error().display());
}

}  // namespace support
