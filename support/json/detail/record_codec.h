#pragma once

// Reading and writing records through their descriptors. Included by record.h only.

#include <cstddef>

#include "support/json/detail/field_index.h"
#include "support/json/detail/messages.h"

namespace support::json::detail {

template <Record T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    const RecordDescriptor<T>& d = descriptor_of<T>();
    char c = r.peek();
    if (c == '{') return read_object(r, out, d);
    if (c == '[' && d.accepts_positional()) return read_array(r, out, d);
    return r.fail_type(r.offset(), d.expectation());
  }

  static bool from_value(const Value& v, T& out, ValueDecoder& dec) {
    const RecordDescriptor<T>& d = descriptor_of<T>();
    if (const Object* object = v.get_object()) return object_from_value(*object, out, d, dec);
    if (const Array* array = v.get_array(); array != nullptr && d.accepts_positional()) {
      return array_from_value(*array, out, d, dec);
    }
    return dec.fail_type(v, d.expectation());
  }

  static void write(Writer& w, const T& v) {
    const RecordDescriptor<T>& d = descriptor_of<T>();
    w.begin_object();
    if (w.order() == Order::sorted) {
      for (std::size_t i : d.sorted_order()) write_field(w, d.field(i), v);
    } else {
      for (std::size_t i = 0; i < d.size(); ++i) write_field(w, d.field(i), v);
    }
    w.end_object();
  }

  static Value to_value(const T& v) {
    const RecordDescriptor<T>& d = descriptor_of<T>();
    Object object;
    object.reserve(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      const FieldBase<T>& f = d.field(i);
      if (f.omit_when_empty() && f.is_empty(v)) continue;
      object.append_unchecked(f.name(), f.to_value(v));
    }
    return Value(std::move(object));
  }

 private:
  static void write_field(Writer& w, const FieldBase<T>& f, const T& v) {
    if (f.omit_when_empty() && f.is_empty(v)) return;
    w.key(f.name());
    f.write(w, v);
  }

  // Missing keys, once the object has ended. `fail` reports a required one.
  template <typename Fail>
  static bool settle_missing(const RecordDescriptor<T>& d, const SeenSet& seen, T& out, Fail&& fail) {
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (seen.test(i)) continue;
      const FieldBase<T>& f = d.field(i);
      if (f.presence() == Presence::required) return fail(missing_field(f.name()));
      f.apply_missing(out);
    }
    return true;
  }

  // Fields past the end of a short array: only defaulted ones may be missing, and only when the
  // record allows it. Answers the position of the first field that must have had a value (the
  // length the error names), or size() when none.
  static std::size_t first_unfilled(const RecordDescriptor<T>& d, std::size_t count) {
    for (std::size_t i = count; i < d.size(); ++i) {
      if (d.field(i).presence() != Presence::defaulted || !d.allows_tail_defaults()) return i;
    }
    return d.size();
  }

  static void fill_tail(const RecordDescriptor<T>& d, std::size_t count, T& out) {
    for (std::size_t i = count; i < d.size(); ++i) d.field(i).apply_missing(out);
  }

  static bool read_object(Reader& r, T& out, const RecordDescriptor<T>& d) {
    if (!r.begin_object()) return false;
    SeenSet seen(d.size());
    bool first = true;
    std::string_view key;
    std::size_t key_offset = 0;
    std::size_t hint = 0;
    while (true) {
      Reader::Step step = r.next_member(first, key, key_offset);
      if (step == Reader::Step::end) break;
      if (step == Reader::Step::error) return false;
      std::size_t i = d.find(key, hint);
      if (i == FieldIndex::npos) {
        if (d.denies_unknown_keys()) return r.fail(key_offset, unknown_field(key, d.field_names()));
        if (!r.skip_value()) return false;
        continue;
      }
      const FieldBase<T>& f = d.field(i);
      if (seen.test(i)) return r.fail(key_offset, duplicate_field(f.name()));
      seen.set(i);
      hint = i + 1;
      if (!f.read(r, out)) {
        r.prepend_field(f.name());
        return false;
      }
    }
    std::size_t closing = r.offset() - 1;
    return settle_missing(d, seen, out, [&](std::string message) { return r.fail(closing, std::move(message)); });
  }

  static bool read_array(Reader& r, T& out, const RecordDescriptor<T>& d) {
    if (!r.begin_array()) return false;
    bool first = true;
    std::size_t count = 0;
    while (true) {
      Reader::Step step = r.next_element(first);
      if (step == Reader::Step::end) break;
      if (step == Reader::Step::error) return false;
      if (count >= d.size()) {
        // Too long: count the rest so the message says how long it was.
        if (!r.skip_value()) return false;
        ++count;
        continue;
      }
      const FieldBase<T>& f = d.field(count);
      if (!f.read(r, out)) {
        r.prepend_field(f.name());
        return false;
      }
      ++count;
    }
    std::size_t closing = r.offset() - 1;
    if (count > d.size()) return r.fail(closing, invalid_length(count, d.length_expectation()));
    if (std::size_t missing = first_unfilled(d, count); missing < d.size()) {
      return r.fail(closing, invalid_length(missing, d.length_expectation()));
    }
    fill_tail(d, count, out);
    return true;
  }

  static bool object_from_value(const Object& object, T& out, const RecordDescriptor<T>& d, ValueDecoder& dec) {
    SeenSet seen(d.size());
    std::size_t hint = 0;
    for (const Member& m : object) {
      std::size_t i = d.find(m.key, hint);
      if (i == FieldIndex::npos) {
        if (d.denies_unknown_keys()) return dec.fail(unknown_field(m.key, d.field_names()));
        continue;
      }
      const FieldBase<T>& f = d.field(i);
      // Only an alias and its main name can meet here: a parsed object has unique keys.
      if (seen.test(i)) return dec.fail(duplicate_field(f.name()));
      seen.set(i);
      hint = i + 1;
      if (!f.from_value(m.value, out, dec)) {
        dec.prepend_field(f.name());
        return false;
      }
    }
    return settle_missing(d, seen, out, [&](std::string message) { return dec.fail(std::move(message)); });
  }

  static bool array_from_value(const Array& array, T& out, const RecordDescriptor<T>& d, ValueDecoder& dec) {
    if (array.size() > d.size()) {
      return dec.fail(invalid_length(array.size(), d.length_expectation()));
    }
    if (std::size_t missing = first_unfilled(d, array.size()); missing < d.size()) {
      return dec.fail(invalid_length(missing, d.length_expectation()));
    }
    for (std::size_t i = 0; i < array.size(); ++i) {
      const FieldBase<T>& f = d.field(i);
      if (!f.from_value(array[i], out, dec)) {
        dec.prepend_field(f.name());
        return false;
      }
    }
    fill_tail(d, array.size(), out);
    return true;
  }
};

}  // namespace support::json::detail
