#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json/error.h"

namespace support::json {
class Value;
}

namespace support::json::detail {

// Error collector for decoding from an already parsed value. Mirrors Reader's error side, without
// positions: the path is what locates the fault.
class ValueDecoder {
 public:
  bool fail(std::string message);
  bool fail_type(const Value& value, std::string_view expected);
  bool failed() const { return failed_; }
  void prepend_field(std::string_view name);
  void prepend_index(std::size_t index);
  Error take_error() { return std::move(error_); }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace support::json::detail
