#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json/error.h"
#include "support/json/options.h"

namespace support::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// A JSON object that keeps its members in insertion order. Keys are unique: inserting an existing
// key replaces its value in place. Equality ignores member order.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Later duplicates in the list replace earlier ones, as insert_or_assign does.
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts null under a missing key, then returns the member's value.
  Value& operator[](std::string_view key);
  // Replaces the value of an existing key in its position, or appends the member.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without looking for an existing key: for builders that know the keys are distinct.
  Value& append_unchecked(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t count) { members_.reserve(count); }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

// A JSON value: null, boolean, integer (signed or unsigned 64-bit, kept exact), real, string,
// array or object. Integers and reals are distinct: 1 and 1.0 are different values.
class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<std::int64_t>(i);
    } else if (static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(INT64_MAX)) {
      data_ = static_cast<std::int64_t>(i);
    } else {
      data_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : data_(d) {}
  // A float is widened through its shortest decimal form, so 0.1f becomes the double 0.1.
  Value(float f);
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // Strict parse of one JSON text: nothing but white space may surround the value.
  static std::expected<Value, ParseError> parse(std::string_view text, Duplicates duplicates = Duplicates::reject);

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(data_) || std::holds_alternative<std::uint64_t>(data_);
  }
  bool is_real() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Reads that never fail: empty when the value is of another kind or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number; integers beyond 2^53 lose precision here.
  std::optional<double> as_double() const;
  std::optional<std::string_view> as_string() const;

  // Pointers into the value, null when it is of another kind.
  const std::string* get_string() const { return std::get_if<std::string>(&data_); }
  std::string* get_string() { return std::get_if<std::string>(&data_); }
  const Array* get_array() const { return std::get_if<Array>(&data_); }
  Array* get_array() { return std::get_if<Array>(&data_); }
  const Object* get_object() const { return std::get_if<Object>(&data_); }
  Object* get_object() { return std::get_if<Object>(&data_); }

  // Object member, or null when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // On a null value these first turn it into an empty object or array. On a value of another
  // kind they are a programming error (asserted).
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  void push_back(Value v);

  // Read-only lookups that answer a shared null for a missing key or index.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  // Index into an array. Templates, so that a literal 0 does not read as a null key pointer.
  template <std::integral I>
  requires(!std::same_as<I, bool>) const Value& operator[](I index) const {
    return element(static_cast<std::size_t>(index));
  }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value& operator[](I index) { return element(static_cast<std::size_t>(index)); }
  const Value& element(std::size_t index) const;
  Value& element(std::size_t index);

  // Elements of an array or members of an object; 0 for scalars.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  std::string dump(Style style = Style::compact, Order order = Order::declared) const;
  std::string dump_pretty() const { return dump(Style::pretty); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace support::json
