#pragma once

// Reading and writing records through their descriptors. Included by record.h only. The work is
// done once, for every record type, by the functions below (record_codec.cpp); a record's codec
// only hands them its descriptor.

#include "support/json/detail/record_shape.h"

namespace support::json::detail {

bool read_record(Reader& r, void* out, const RecordShape& d);
bool record_from_value(const Value& v, void* out, const RecordShape& d, ValueDecoder& dec);
void write_record(Writer& w, const void* record, const RecordShape& d);
Value record_to_value(const void* record, const RecordShape& d);

template <Record T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return read_record(r, &out, descriptor_of<T>()); }
  static bool from_value(const Value& v, T& out, ValueDecoder& dec) {
    return record_from_value(v, &out, descriptor_of<T>(), dec);
  }
  static void write(Writer& w, const T& v) { write_record(w, &v, descriptor_of<T>()); }
  static Value to_value(const T& v) { return record_to_value(&v, descriptor_of<T>()); }
};

}  // namespace support::json::detail
