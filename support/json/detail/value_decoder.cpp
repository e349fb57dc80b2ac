/*
 * Keeps the first error of a decode; its path grows from the front, so the innermost name or index
 * must be prepended first.
 */
#include "support/json/detail/value_decoder.h"

#include "support/json/detail/messages.h"
#include "support/json/detail/reader.h"
#include "support/json/value.h"

namespace support::json::detail {

// Later failures are dropped, and the constant false lets a caller return the call directly.
bool ValueDecoder::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  return false;
}

bool ValueDecoder::fail_type(const Value& value, std::string_view expected) {
  return fail(invalid_type(describe(value), expected));
}

void ValueDecoder::prepend_field(std::string_view name) { prepend_field_to_path(error_.path, name); }

void ValueDecoder::prepend_index(std::size_t index) { prepend_index_to_path(error_.path, index); }

}  // namespace support::json::detail
