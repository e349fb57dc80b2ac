#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/json/detail/codec_scalars.h"

namespace support::json::detail {

// null is "no value"; anything else must be the inner type.
template <typename T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool from_value(const Value& v, std::optional<T>& out, ValueDecoder& d) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::from_value(v, *out, d);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

// A JSON array; null in its place is a wrong type. One bad element fails the whole list.
template <typename T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.fail_type(r.offset(), kExpectSequence);
    if (!r.begin_array()) return false;
    bool first = true;
    while (true) {
      Reader::Step step = r.next_element(first);
      if (step == Reader::Step::end) return true;
      if (step == Reader::Step::error) return false;
      if (!read_element(r, out)) {
        r.prepend_index(out.size());
        return false;
      }
    }
  }
  static bool from_value(const Value& v, std::vector<T>& out, ValueDecoder& d) {
    const Array* array = v.get_array();
    if (array == nullptr) return d.fail_type(v, kExpectSequence);
    out.reserve(array->size());
    for (const Value& element : *array) {
      if (!element_from_value(element, out, d)) {
        d.prepend_index(out.size());
        return false;
      }
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& element : v) {
      w.item();
      Codec<T>::write(w, element);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array array;
    array.reserve(v.size());
    for (const T& element : v) array.push_back(Codec<T>::to_value(element));
    return Value(std::move(array));
  }

 private:
  // Elements are decoded in place; std::vector<bool> has no element to decode into, so it goes
  // through a local. On failure nothing is appended, so size() is the failing index.
  static bool read_element(Reader& r, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, bool>) {
      bool element = false;
      if (!Codec<bool>::read(r, element)) return false;
      out.push_back(element);
    } else {
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) {
        out.pop_back();
        return false;
      }
    }
    return true;
  }
  static bool element_from_value(const Value& v, std::vector<T>& out, ValueDecoder& d) {
    if constexpr (std::is_same_v<T, bool>) {
      bool element = false;
      if (!Codec<bool>::from_value(v, element, d)) return false;
      out.push_back(element);
    } else {
      out.emplace_back();
      if (!Codec<T>::from_value(v, out.back(), d)) {
        out.pop_back();
        return false;
      }
    }
    return true;
  }
};

// A JSON object with free keys. Read from text, a key given twice is an error like any other
// duplicate; a map read from a parsed value sees the document's (later) value.
template <typename T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;

  static bool read(Reader& r, Map& out) {
    if (r.peek() != '{') return r.fail_type(r.offset(), kExpectMap);
    if (!r.begin_object()) return false;
    bool first = true;
    std::string_view key;
    std::size_t key_offset = 0;
    while (true) {
      Reader::Step step = r.next_member(first, key, key_offset);
      if (step == Reader::Step::end) return true;
      if (step == Reader::Step::error) return false;
      auto [slot, inserted] = out.try_emplace(std::string(key));
      if (!inserted) return r.fail(key_offset, duplicate_key(key));
      if (!Codec<T>::read(r, slot->second)) {
        r.prepend_field(slot->first);
        return false;
      }
    }
  }
  static bool from_value(const Value& v, Map& out, ValueDecoder& d) {
    const Object* object = v.get_object();
    if (object == nullptr) return d.fail_type(v, kExpectMap);
    for (const Member& m : *object) {
      T& slot = out[m.key];
      if (!Codec<T>::from_value(m.value, slot, d)) {
        d.prepend_field(m.key);
        return false;
      }
    }
    return true;
  }
  // Keys come out sorted whatever the order setting, as the map holds them.
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [key, element] : v) {
      w.key(key);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
  static Value to_value(const Map& v) {
    Object object;
    object.reserve(v.size());
    for (const auto& [key, element] : v) object.append_unchecked(key, Codec<T>::to_value(element));
    return Value(std::move(object));
  }
};

}  // namespace support::json::detail
