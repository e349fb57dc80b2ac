/*
 * Implements the lookups, changes and comparisons of JSON objects and values. An object is a
 * vector of members searched from the front, and its changing methods call find before they
 * append, which keeps keys unique and in insertion order. A value holds one variant; its accessors
 * test the alternative and answer empty or null on a mismatch, and its key lookups are passed on
 * to the object it holds. Const lookups that find nothing all answer with one shared null.
 */
#include "support/json/value.h"

#include <cassert>
#include <cmath>

#include "support/json/detail/number_text.h"

namespace support::json {

namespace {

// The value answered by read-only lookups that find nothing; never modified.
const Value& shared_null() {
  // Built once, on the first call. Being static, it can be returned by reference without a
  // lifetime tied to the value that was searched.
  static const Value null_value;
  return null_value;
}

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) insert_or_assign(m.key, m.value);
}

// The pointer leads into the member vector, so appending or erasing members can invalidate it.
const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  // The failed find above has shown that the key is absent, which is what append_unchecked relies
  // on.
  return append_unchecked(std::string(key), Value());
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_unchecked(std::move(key), std::move(value));
}

// The caller must know that the key is new. With a second copy, find would stop at the first one
// and erase would remove only that.
Value& Object::append_unchecked(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      // Erasing invalidates the iterator, so the loop must end here; unique keys mean there is
      // nothing more to remove.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// With equal sizes and unique keys, finding each member of a in b is enough. For {a, b} against
// {a, c}, the lookup of b fails.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a.members_) {
    const Value* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

Value::Value(float f) {
  // Infinity and NaN have no decimal form to widen through, so they are cast directly.
  if (!std::isfinite(f)) {
    data_ = static_cast<double>(f);
    return;
  }
  data_ = detail::widen_float(f);
}

// The numbers follow the order of alternatives in data_, so reordering the variant means changing
// this switch. Indexes 2 and 3 are the signed and unsigned forms of one kind.
Value::Kind Value::kind() const {
  switch (data_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2:
    case 3: return Kind::integer;
    case 4: return Kind::real;
    case 5: return Kind::string;
    case 6: return Kind::array;
    default: return Kind::object;
  }
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;  // an unsigned value is always above the signed range
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

// The view refers to the string inside this value and must not outlive it or a change to it.
std::optional<std::string_view> Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = get_object();
  return o == nullptr ? nullptr : o->find(key);
}

Value* Value::find(std::string_view key) {
  Object* o = get_object();
  return o == nullptr ? nullptr : o->find(key);
}

Value& Value::operator[](std::string_view key) {
  // Lets nested writes build their own objects: in v["a"]["b"], the first step inserts null under
  // "a" and the second turns that null into an object.
  if (is_null()) data_ = Object();
  Object* o = get_object();
  assert(o != nullptr && "operator[] with a key on a value that is not an object");
  return (*o)[key];
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array();
  Array* a = get_array();
  assert(a != nullptr && "push_back on a value that is not an array");
  a->push_back(std::move(v));
}

const Value& Value::operator[](std::string_view key) const {
  const Value* found = find(key);
  return found == nullptr ? shared_null() : *found;
}

// A negative index arrives here converted to a huge unsigned number, so it falls outside the array
// and gives null.
const Value& Value::element(std::size_t index) const {
  const Array* a = get_array();
  if (a == nullptr || index >= a->size()) return shared_null();
  return (*a)[index];
}

// Must not fall back on the shared null, since a write through the result would change it for
// every reader.
Value& Value::element(std::size_t index) {
  Array* a = get_array();
  assert(a != nullptr && index < a->size() && "index outside the array");
  return (*a)[index];
}

std::size_t Value::size() const {
  if (const Array* a = get_array()) return a->size();
  if (const Object* o = get_object()) return o->size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    // Non-negative integers may sit in either alternative; compare by value.
    auto au = a.as_u64();
    auto bu = b.as_u64();
    // UINT64_MAX against -1 has a value on one side only, so the result is false. When both are
    // empty, both integers are negative and the signed comparison decides.
    if (au || bu) return au == bu;
    return a.as_i64() == b.as_i64();
  }
  // Variants holding different alternatives are unequal, which keeps 1 apart from 1.0. Arrays and
  // objects compare their contents through these same operators.
  return a.data_ == b.data_;
}

}  // namespace support::json
