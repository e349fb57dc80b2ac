#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/options.h"

namespace support::json {
class Value;
}

namespace support::json::detail {

// Appends `text` as a JSON string literal. Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

// Streams JSON text into a string. Callers announce structure (begin/end, key, item) and the
// writer places commas, line breaks and indentation for the style.
class Writer {
 public:
  Writer(std::string& out, Style style, Order order);

  Order order() const { return order_; }

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);  // non-finite values are written as null
  void number(float value);
  void string(std::string_view value);
  void value(const Value& value);

  void begin_object();
  void key(std::string_view name);  // then exactly one value
  void end_object();
  void begin_array();
  void item();  // before each element
  void end_array();

 private:
  void separate();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  Order order_;
  // One entry per open container: whether it holds anything yet.
  std::vector<char> has_items_;
};

}  // namespace support::json::detail
