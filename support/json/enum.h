#pragma once

// Enumerations written as JSON strings. A type opts in with a function found by argument-dependent
// lookup, beside the enum; it is called once and its table kept:
//
//   enum class Source { mic, system };
//   inline support::json::EnumNames<Source> describe_enum(Source) {
//     return {"Source", {{Source::mic, "mic"}, {Source::system, "system"}}};
//   }

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/detail/codec_scalars.h"

namespace support::json {

template <typename E>
requires std::is_enum_v<E>
class EnumNames {
 public:
  EnumNames(std::string_view type_name, std::initializer_list<std::pair<E, std::string_view>> names)
      : type_name_(type_name), names_(names) {
    for (const auto& entry : names_) texts_.push_back(entry.second);
  }

  std::string_view type_name() const { return type_name_; }
  const std::string_view* name_of(E value) const {
    for (const auto& entry : names_) {
      if (entry.first == value) return &entry.second;
    }
    return nullptr;
  }
  const E* value_of(std::string_view text) const {
    for (const auto& entry : names_) {
      if (entry.second == text) return &entry.first;
    }
    return nullptr;
  }
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  std::string_view type_name_;
  std::vector<std::pair<E, std::string_view>> names_;
  std::vector<std::string_view> texts_;
};

namespace detail {

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { describe_enum(e) } -> std::convertible_to<EnumNames<E>>;
};

template <NamedEnum E>
struct Codec<E> {
  static const EnumNames<E>& names() {
    static const EnumNames<E> table = describe_enum(E{});
    return table;
  }

  static bool read(Reader& r, E& out) {
    const EnumNames<E>& table = names();
    char c = r.peek();
    std::size_t at = r.offset();
    if (c != '"') return r.fail_type(at, expectation(table));
    std::string text;
    if (!r.read_string(text)) return false;
    const E* value = table.value_of(text);
    if (value == nullptr) return r.fail(at, unknown_variant(text, table.texts()));
    out = *value;
    return true;
  }

  static bool from_value(const Value& v, E& out, ValueDecoder& d) {
    const EnumNames<E>& table = names();
    auto text = v.as_string();
    if (!text) return d.fail_type(v, expectation(table));
    const E* value = table.value_of(*text);
    if (value == nullptr) return d.fail(unknown_variant(*text, table.texts()));
    out = *value;
    return true;
  }

  // A value outside the table (a cast from a stray integer) has no name; it is written as null.
  static void write(Writer& w, E v) {
    if (const std::string_view* name = names().name_of(v)) {
      w.string(*name);
    } else {
      w.null();
    }
  }
  static Value to_value(E v) {
    const std::string_view* name = names().name_of(v);
    return name == nullptr ? Value() : Value(*name);
  }

 private:
  static std::string expectation(const EnumNames<E>& table) { return "enum " + std::string(table.type_name()); }
};

}  // namespace detail
}  // namespace support::json
