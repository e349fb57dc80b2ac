#pragma once

// Strict JSON records. A record type lists its fields once, in declared order:
//
//   struct Point {
//     std::int32_t x = 0;
//     std::int32_t y = 0;
//     std::optional<std::string> label;
//     static support::json::RecordDescriptor<Point> describe() {
//       namespace json = support::json;
//       return json::record("Point", json::field("x", &Point::x), json::field("y", &Point::y),
//                           json::optional("label", &Point::label).omit_when_empty());
//     }
//   };
//
//   std::expected<Point, json::Error> p = json::decode<Point>(text);
//   std::string text = json::encode(*p, json::Style::pretty);
//
// A record declared in a header only declares `describe()` there and defines it in its source:
// the body instantiates every field's codec, which then happens once rather than in every unit
// that reads or writes the record.
//
// Decoding matches keys exactly; a declared key given twice fails; unknown keys are skipped
// unless the record denies them; a record also reads from the positional array form unless it
// refuses it. Member types: bool, every integer width, float, double, std::string,
// std::optional, std::vector, std::map<std::string, T>, records, enums with names (enum.h),
// untagged variants (tried in order) and Value for arbitrary JSON.

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/result.h"
#include "support/json/detail/codec_containers.h"
#include "support/json/detail/codec_scalars.h"
#include "support/json/detail/codec_untagged.h"
#include "support/json/detail/field.h"
#include "support/json/detail/record_shape.h"
#include "support/json/enum.h"
#include "support/json/error.h"
#include "support/json/options.h"
#include "support/json/value.h"

namespace support::json {

template <typename T>
class RecordDescriptor;

// A field as declared, before it joins its record. Modifiers chain on the temporary.
template <typename T, typename M>
class FieldDecl {
 public:
  FieldDecl(std::string name, M T::*member, Presence presence, std::optional<M> default_value = std::nullopt)
      : name_(std::move(name)), member_(member), presence_(presence), default_(std::move(default_value)) {}

  // On write, leave the key out when the member holds no value (an empty optional, list, map
  // or text); otherwise an empty optional is written as null.
  FieldDecl omit_when_empty() && {
    omit_when_empty_ = true;
    return std::move(*this);
  }
  // Another key that reads into this field; writing always uses the main name.
  FieldDecl alias(std::string key) && {
    aliases_.push_back(std::move(key));
    return std::move(*this);
  }

 private:
  friend class RecordDescriptor<T>;

  std::string name_;
  M T::*member_;
  Presence presence_;
  std::optional<M> default_;
  bool omit_when_empty_ = false;
  std::vector<std::string> aliases_;
};

// A key that must be present. For a std::optional member null is accepted and means no value.
template <typename T, typename M>
FieldDecl<T, M> field(std::string name, M T::*member) {
  return FieldDecl<T, M>(std::move(name), member, Presence::required);
}

// A std::optional member: a missing key or null gives no value.
template <typename T, typename U>
FieldDecl<T, std::optional<U>> optional(std::string name, std::optional<U> T::*member) {
  return FieldDecl<T, std::optional<U>>(std::move(name), member, Presence::optional);
}

// A missing key leaves the member as a default-constructed record has it.
template <typename T, typename M>
FieldDecl<T, M> defaulted(std::string name, M T::*member) {
  return FieldDecl<T, M>(std::move(name), member, Presence::defaulted);
}

// A missing key gives `value`.
template <typename T, typename M, typename D>
requires std::constructible_from<M, D> FieldDecl<T, M> defaulted(std::string name, M T::*member, D&& value) {
  return FieldDecl<T, M>(std::move(name), member, Presence::defaulted, M(std::forward<D>(value)));
}

// The fields of record T and how it reads: the descriptor `T::describe()` returns. Built once per
// type and never changed afterwards.
template <typename T>
class RecordDescriptor : public detail::RecordShape {
 public:
  template <typename... Ms>
  explicit RecordDescriptor(std::string name, FieldDecl<T, Ms>... fields) : detail::RecordShape(std::move(name)) {
    reserve(sizeof...(Ms));
    (add_decl(std::move(fields)), ...);
    finish();
  }
  RecordDescriptor(RecordDescriptor&&) noexcept = default;
  RecordDescriptor& operator=(RecordDescriptor&&) noexcept = default;

  // A key the record does not declare fails the decode ("unknown field").
  RecordDescriptor deny_unknown_keys() && {
    deny_unknown_keys_ = true;
    return std::move(*this);
  }
  // Whether the JSON array form (values in declared order, no keys) is accepted; on by default.
  RecordDescriptor positional(bool accept) && {
    positional_ = accept;
    return std::move(*this);
  }
  // Whether defaulted fields may be missing from the end of the array form; on by default.
  RecordDescriptor tail_defaults(bool allow) && {
    tail_defaults_ = allow;
    return std::move(*this);
  }

 private:
  template <typename M>
  void add_decl(FieldDecl<T, M>&& decl) {
    // Owned as a FieldBase from the start: a unique_ptr of each field's own type would be one more
    // class template to instantiate for every field of every record.
    add(std::unique_ptr<detail::FieldBase>(new detail::FieldImpl<T, M>(
            std::move(decl.name_), decl.member_, decl.presence_, decl.omit_when_empty_, std::move(decl.default_))),
        std::move(decl.aliases_));
  }
};

template <typename T, typename... Ms>
RecordDescriptor<T> record(std::string name, FieldDecl<T, Ms>... fields) {
  return RecordDescriptor<T>(std::move(name), std::move(fields)...);
}

template <typename T>
concept Record = requires {
  { T::describe() } -> std::same_as<RecordDescriptor<T>>;
};

// The descriptor of T, built on first use and never destroyed: a job still running on a pool's
// thread while the process exits may encode a record after static destructors have run.
template <Record T>
const RecordDescriptor<T>& descriptor_of() {
  static const auto* descriptor = new RecordDescriptor<T>(T::describe());
  return *descriptor;
}

}  // namespace support::json

#include "support/json/detail/record_codec.h"

namespace support::json {

// Decodes one JSON text into T. With Duplicates::keep_last the text is first parsed into a value
// (keeping the later of two equal keys) and decoded from that; errors then carry a path instead
// of a line and column.
template <typename T>
std::expected<T, Error> decode(std::string_view text, Duplicates duplicates = Duplicates::reject) {
  T out{};
  if (duplicates == Duplicates::keep_last) {
    TRY_ASSIGN(auto document, Value::parse(text, Duplicates::keep_last));
    detail::ValueDecoder decoder;
    if (!detail::Codec<T>::from_value(document, out, decoder)) {
      return std::unexpected(decoder.take_error());
    }
    return out;
  }
  detail::Reader reader(text);
  if (!detail::Codec<T>::read(reader, out) || !reader.finish()) {
    return std::unexpected(reader.take_error());
  }
  return out;
}

template <typename T>
std::expected<T, Error> decode(const std::string& text, Duplicates duplicates = Duplicates::reject) {
  return decode<T>(std::string_view(text), duplicates);
}

template <typename T>
std::expected<T, Error> decode(const char* text, Duplicates duplicates = Duplicates::reject) {
  return decode<T>(std::string_view(text), duplicates);
}

// Decodes T from a parsed value.
template <typename T>
std::expected<T, Error> decode(const Value& value) {
  T out{};
  detail::ValueDecoder decoder;
  if (!detail::Codec<T>::from_value(value, out, decoder)) return std::unexpected(decoder.take_error());
  return out;
}

template <typename T>
std::string encode(const T& value, Style style = Style::compact, Order order = Order::declared) {
  std::string out;
  detail::Writer writer(out, style, order);
  detail::Codec<T>::write(writer, value);
  return out;
}

// The value T encodes to, members in declared order.
template <typename T>
Value to_value(const T& value) {
  return detail::Codec<T>::to_value(value);
}

}  // namespace support::json
