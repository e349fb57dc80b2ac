// The record codec's declarations come with the record layer that its templates need.
#include "support/json/record.h"

#include <cstddef>
#include <string>
#include <utility>

#include "support/json/detail/messages.h"
#include "support/json/detail/reader.h"
#include "support/json/detail/value_decoder.h"
#include "support/json/detail/writer.h"
#include "support/json/value.h"

namespace support::json::detail {

namespace {

// The omission test comes before the key is written, because a key without a value would break the
// object. `record` is untyped, so it must point to the type that the field belongs to.
void write_field(Writer& w, const FieldBase& f, const void* record) {
  if (f.omit_when_empty() && f.is_empty(record)) return;
  w.key(f.name());
  f.write(w, record);
}

// Missing keys, once the object has ended. `fail` reports a required one.
template <typename Fail>
bool settle_missing(const RecordShape& d, const SeenSet& seen, void* out, Fail&& fail) {
  // Goes in field order, so the first required field that is absent is the one named. Missing
  // fields before it have already been given their substitute in `out` by then.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (seen.test(i)) continue;
    const FieldBase& f = d.field(i);
    if (f.presence() == Presence::required) return fail(missing_field(f.name()));
    f.apply_missing(out);
  }
  return true;
}

// Fields past the end of a short array: only defaulted ones may be missing, and only when the
// record allows it. Answers the position of the first field that must have had a value (the
// length the error names), or size() when none.
std::size_t first_unfilled(const RecordShape& d, std::size_t count) {
  // With three fields of which only the second is defaulted, and tail defaults allowed, a count of
  // 1 passes over position 1 and answers 2. Without tail defaults it answers 1. A count equal to
  // size() answers size().
  for (std::size_t i = count; i < d.size(); ++i) {
    if (d.field(i).presence() != Presence::defaulted || !d.allows_tail_defaults()) return i;
  }
  return d.size();
}

// Call only once first_unfilled has answered size(), so that every field from `count` on is a
// defaulted one. Does nothing for a full array.
void fill_tail(const RecordShape& d, std::size_t count, void* out) {
  for (std::size_t i = count; i < d.size(); ++i) d.field(i).apply_missing(out);
}

// Fields are written into `out` as their members arrive, so a failure can leave the record partly
// filled.
bool read_object(Reader& r, void* out, const RecordShape& d) {
  if (!r.begin_object()) return false;
  SeenSet seen(d.size());
  bool first = true;
  std::string_view key;
  std::size_t key_offset = 0;
  // Position just after the last matched field, the likely next match when members come in field
  // order.
  std::size_t hint = 0;
  while (true) {
    Reader::Step step = r.next_member(first, key, key_offset);
    if (step == Reader::Step::end) break;
    if (step == Reader::Step::error) return false;
    std::size_t i = d.find(key, hint);
    if (i == FieldIndex::npos) {
      // `key` is used before anything else is read, while its view still holds.
      if (d.denies_unknown_keys()) return r.fail(key_offset, unknown_field(key, d.field_names()));
      if (!r.skip_value()) return false;
      continue;
    }
    const FieldBase& f = d.field(i);
    // Seen fields are tracked by position rather than by key text, so two different keys that lead
    // to the same field also count as a duplicate.
    if (seen.test(i)) return r.fail(key_offset, duplicate_field(f.name()));
    seen.set(i);
    hint = i + 1;
    if (!f.read(r, out)) {
      // Added while the failure unwinds, after any inner segments, so the outermost field ends up
      // in front.
      r.prepend_field(f.name());
      return false;
    }
  }
  // The reader now stands just past '}', so one byte back is the brace itself, where missing
  // fields are reported.
  std::size_t closing = r.offset() - 1;
  return settle_missing(d, seen, out, [&](std::string message) { return r.fail(closing, std::move(message)); });
}

// Matches elements to fields by position alone. The length is known only at the closing bracket,
// so fields are already written when a wrong length is reported.
bool read_array(Reader& r, void* out, const RecordShape& d) {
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
    const FieldBase& f = d.field(count);
    if (!f.read(r, out)) {
      r.prepend_field(f.name());
      return false;
    }
    ++count;
  }
  std::size_t closing = r.offset() - 1;
  // Five elements for a record of two fields are reported as length 5, because the surplus was
  // skipped but still counted.
  if (count > d.size()) return r.fail(closing, invalid_length(count, d.length_expectation()));
  if (std::size_t missing = first_unfilled(d, count); missing < d.size()) {
    return r.fail(closing, invalid_length(missing, d.length_expectation()));
  }
  fill_tail(d, count, out);
  return true;
}

// Same rules as read_object, applied to a parsed tree. There is no text position here, so errors
// carry only a message and a path, and an unknown member needs no skipping.
bool object_from_value(const Object& object, void* out, const RecordShape& d, ValueDecoder& dec) {
  SeenSet seen(d.size());
  std::size_t hint = 0;
  for (const Member& m : object) {
    std::size_t i = d.find(m.key, hint);
    if (i == FieldIndex::npos) {
      if (d.denies_unknown_keys()) return dec.fail(unknown_field(m.key, d.field_names()));
      continue;
    }
    const FieldBase& f = d.field(i);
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

// The size is known up front, so both length checks run before any field is written, unlike in
// read_array.
bool array_from_value(const Array& array, void* out, const RecordShape& d, ValueDecoder& dec) {
  if (array.size() > d.size()) {
    return dec.fail(invalid_length(array.size(), d.length_expectation()));
  }
  if (std::size_t missing = first_unfilled(d, array.size()); missing < d.size()) {
    return dec.fail(invalid_length(missing, d.length_expectation()));
  }
  for (std::size_t i = 0; i < array.size(); ++i) {
    const FieldBase& f = d.field(i);
    if (!f.from_value(array[i], out, dec)) {
      dec.prepend_field(f.name());
      return false;
    }
  }
  fill_tail(d, array.size(), out);
  return true;
}

}  // namespace

// peek first skips white space, so the readers below start on the bracket and offset() is the
// value's first byte. An array given to a record that is not positional ends up as a type error.
bool read_record(Reader& r, void* out, const RecordShape& d) {
  char c = r.peek();
  if (c == '{') return read_object(r, out, d);
  if (c == '[' && d.accepts_positional()) return read_array(r, out, d);
  return r.fail_type(r.offset(), d.expectation());
}

// Makes the same choice as read_record: object first, then array if positional, otherwise a type
// error with the same expectation text.
bool record_from_value(const Value& v, void* out, const RecordShape& d, ValueDecoder& dec) {
  if (const Object* object = v.get_object()) return object_from_value(*object, out, d, dec);
  if (const Array* array = v.get_array(); array != nullptr && d.accepts_positional()) {
    return array_from_value(*array, out, d, dec);
  }
  return dec.fail_type(v, d.expectation());
}

void write_record(Writer& w, const void* record, const RecordShape& d) {
  w.begin_object();
  // sorted_order yields field positions, so only the order of output changes; omission is still
  // decided field by field.
  if (w.order() == Order::sorted) {
    for (std::size_t i : d.sorted_order()) write_field(w, d.field(i), record);
  } else {
    for (std::size_t i = 0; i < d.size(); ++i) write_field(w, d.field(i), record);
  }
  w.end_object();
}

// Keeps field order and leaves any sorting to the writing side. The reserved size is an upper
// bound, as empty fields may be omitted.
Value record_to_value(const void* record, const RecordShape& d) {
  Object object;
  object.reserve(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    const FieldBase& f = d.field(i);
    if (f.omit_when_empty() && f.is_empty(record)) continue;
    // Appended with no search for an equal key, which relies on the field names of a shape being
    // distinct.
    object.append_unchecked(f.name(), f.to_value(record));
  }
  return Value(std::move(object));
}

}  // namespace support::json::detail
