/*
 * Converts between JSON text and Value, leaving the grammar to Reader and the output format to
 * Writer.
 */
#include "support/json/detail/reader.h"
#include "support/json/detail/writer.h"
#include "support/json/value.h"

namespace support::json {

std::expected<Value, ParseError> Value::parse(std::string_view text, Duplicates duplicates) {
  detail::Reader reader(text, duplicates);
  Value value;
  // When parse_value fails, finish is not called; either failure is reported through take_error.
  if (!reader.parse_value(value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

std::string Value::dump(Style style, Order order) const {
  std::string out;
  detail::Writer writer(out, style, order);
  writer.value(*this);
  return out;
}

}  // namespace support::json
