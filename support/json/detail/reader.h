#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json/error.h"
#include "support/json/options.h"

namespace support::json {
class Value;
}

namespace support::json::detail {

// A number literal as it stands in the text, already checked against the JSON grammar.
struct NumberToken {
  std::string_view literal;
  bool integer = true;  // no fraction and no exponent
  bool negative = false;
};

// A pull reader over one JSON text. Decoders ask for what they expect next; every method that
// can fail records the first error (with its position) and returns false, so a decoder hands
// failures up with `return false`. Nesting is capped at kMaxDepth.
class Reader {
 public:
  enum class Step { value, end, error };

  // `duplicates` applies to parse_value; decoders of records and maps always reject duplicates.
  explicit Reader(std::string_view text, Duplicates duplicates = Duplicates::reject)
      : text_(text), duplicates_(duplicates) {}

  // Skips white space and answers the next byte, or '\0' at the end of the text (a NUL byte in
  // the text is never valid there, so the two need not be told apart).
  char peek() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++pos_;
    }
    return '\0';
  }
  std::size_t offset() const { return pos_; }

  // Containers: call at '{' or '[' (after peek). Before each member or element, call next_*
  // with `first` set for the first call; Step::value means a member or element follows.
  // next_member leaves the key in `key` (valid until the next key is read) and its offset in
  // `key_offset`, with the reader placed at the member's value.
  bool begin_object();
  Step next_member(bool& first, std::string_view& key, std::size_t& key_offset);
  bool begin_array();
  Step next_element(bool& first);

  // Scalars: call at the value's first byte.
  bool read_bool(bool& out);
  bool read_null();
  bool read_string(std::string& out);
  bool read_number(NumberToken& out);

  bool skip_value();
  bool parse_value(Value& out);
  // Only white space may remain.
  bool finish();

  // Error reporting; each returns false.
  bool fail(std::size_t offset, std::string message);
  // "invalid type: <the value at offset>, expected <expected>".
  bool fail_type(std::size_t offset, std::string_view expected);
  bool failed() const { return failed_; }
  void prepend_field(std::string_view name);
  void prepend_index(std::size_t index);
  Error take_error() { return std::move(error_); }

 private:
  bool enter();
  bool read_string_view(std::string_view& out, std::string& scratch);
  bool read_literal(std::string_view word);
  bool read_hex4(unsigned& out);
  bool parse_object(Value& out);
  bool parse_array(Value& out);
  bool parse_number(Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Duplicates duplicates_;
  bool failed_ = false;
  Error error_;
  std::string key_scratch_;
  std::string skip_scratch_;
};

// Path segments as they read in messages: "terms[3].weight".
void prepend_field_to_path(std::string& path, std::string_view name);
void prepend_index_to_path(std::string& path, std::size_t index);

}  // namespace support::json::detail
