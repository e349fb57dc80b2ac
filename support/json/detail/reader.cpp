/*
 * Parses JSON text in a single forward pass, either pulled step by step by a decoder or built into
 * a Value tree by parse_value. One cursor, pos_, is shared by all calls: container steps move it
 * over brackets, commas and colons, and scalar reads move it past their token. Opening a container
 * raises depth_, and the step that answers end lowers it again, so a begin call must be followed
 * by next calls until end or error. A failure is stored once in error_ and then travels up as
 * false, while callers may prepend path segments to it.
 */
#include "support/json/detail/reader.h"

#include <fmt/format.h>

#include <cstring>
#include <unordered_map>

#include "support/base/utf8.h"
#include "support/json/detail/messages.h"
#include "support/json/detail/number_text.h"
#include "support/json/value.h"

namespace support::json::detail {

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";
constexpr std::string_view kExpectedValue = "expected a JSON value";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kInvalidNumber = "invalid number";

// Past this many members a parsed object finds duplicates through a hash index rather than a scan.
constexpr std::size_t kLinearKeySearchLimit = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Answers -1 for a byte that is no hex digit, so the caller must test the sign before it shifts
// the digit into an unsigned value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Paths grow from the inside out while a failure unwinds. From "weight", index 3 gives
// "[3].weight", and the field "terms" then gives "terms[3].weight"; no dot goes before a bracket.
void prepend_field_to_path(std::string& path, std::string_view name) {
  if (path.empty()) {
    path.assign(name);
  } else if (path.front() == '[') {
    path.insert(0, name);
  } else {
    path.insert(0, 1, '.');
    path.insert(0, name);
  }
}

void prepend_index_to_path(std::string& path, std::size_t index) {
  std::string segment = fmt::format("[{}]", index);
  // A dot is needed only before a name: "[3]" ahead of "weight" becomes "[3].weight", but ahead of
  // "[0]" it becomes "[3][0]".
  if (!path.empty() && path.front() != '[') segment += '.';
  path.insert(0, segment);
}

bool Reader::fail(std::size_t offset, std::string message) {
  if (failed_) return false;  // the first fault is the one worth reporting
  failed_ = true;
  error_.message = std::move(message);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = offset - line_start + 1;
  return false;
}

// Rereads the value at `offset` so the message can quote it. If that value is itself malformed,
// the nested read records its syntax error first and that one stands. Containers are named by kind
// alone, without reading their contents.
bool Reader::fail_type(std::size_t offset, std::string_view expected) {
  pos_ = offset;
  std::string unexpected;
  switch (peek()) {
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      unexpected = describe_string(text);
      break;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      unexpected = describe_bool(b);
      break;
    }
    case 'n':
      if (!read_null()) return false;
      unexpected = std::string(kDescribeNull);
      break;
    case '[': unexpected = std::string(kDescribeSequence); break;
    case '{': unexpected = std::string(kDescribeMap); break;
    // End of text lands here too, and read_number reports it. An integer is described from its
    // literal, so its size does not matter; a real must first convert to a double.
    default: {
      NumberToken number;
      if (!read_number(number)) return false;
      if (number.integer) {
        unexpected = describe_integer(number.literal);
      } else {
        double d = 0;
        if (!parse_double(number.literal, d)) return fail(offset, "number out of range");
        unexpected = describe_real(d);
      }
    }
  }
  return fail(offset, invalid_type(unexpected, expected));
}

void Reader::prepend_field(std::string_view name) { prepend_field_to_path(error_.path, name); }

void Reader::prepend_index(std::size_t index) { prepend_index_to_path(error_.path, index); }

// Counts before comparing, so exactly kMaxDepth levels are accepted. Callers step over the bracket
// only afterwards, which leaves the error pointing at the bracket that went too deep.
bool Reader::enter() {
  if (++depth_ > kMaxDepth) {
    return fail(pos_, fmt::format("nesting deeper than {} levels", kMaxDepth));
  }
  return true;
}

bool Reader::begin_object() {
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  if (!enter()) return false;
  ++pos_;
  return true;
}

// Consumes everything between two values: the comma, the key and the colon. The caller must
// consume the value before asking again, or the next call will not find its comma or brace.
Reader::Step Reader::next_member(bool& first, std::string_view& key, std::size_t& key_offset) {
  char c = peek();
  // No comma is due before the first member, so in "{,"  the comma falls through to the key check
  // and is refused there.
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      --depth_;
      return Step::end;
    }
  } else if (c == '}') {
    ++pos_;
    --depth_;
    return Step::end;
  } else if (c == ',') {
    ++pos_;
    c = peek();
    if (c == '}') {
      fail(pos_, std::string(kTrailingComma));
      return Step::error;
    }
  } else {
    fail(pos_, c == '\0' ? std::string(kEndOfInput) : "expected `,` or `}` after an object member");
    return Step::error;
  }
  if (c != '"') {
    fail(pos_, c == '\0' ? std::string(kEndOfInput) : "expected a string as object key");
    return Step::error;
  }
  key_offset = pos_;
  // The key views the text itself when it has no escapes and key_scratch_ otherwise. Nested
  // objects share that buffer, so a caller that needs the key after reading the value must copy
  // it.
  if (!read_string_view(key, key_scratch_)) return Step::error;
  c = peek();
  if (c != ':') {
    fail(pos_, c == '\0' ? std::string(kEndOfInput) : "expected `:` after an object key");
    return Step::error;
  }
  ++pos_;
  return Step::value;
}

Reader::Step Reader::next_element(bool& first) {
  char c = peek();
  bool was_first = first;
  first = false;
  if (c == ']') {
    ++pos_;
    --depth_;
    return Step::end;
  }
  // Whatever follows '[' other than ']' counts as the start of an element; in "[,1]" it is the
  // value reader that rejects the comma.
  if (was_first) return Step::value;
  if (c != ',') {
    fail(pos_, c == '\0' ? std::string(kEndOfInput) : "expected `,` or `]` after an array element");
    return Step::error;
  }
  ++pos_;
  if (peek() == ']') {
    fail(pos_, std::string(kTrailingComma));
    return Step::error;
  }
  return Step::value;
}

// Compares only as many bytes as remain, to tell a cut-off word from a wrong one: "tru" at the end
// is an unexpected end, "trux" is not a value. Bytes after the word are left to the next step, so
// "truex" fails there.
bool Reader::read_literal(std::string_view word) {
  std::size_t start = pos_;
  std::size_t available = text_.size() - pos_;
  std::size_t n = std::min(available, word.size());
  if (text_.compare(pos_, n, word.substr(0, n)) != 0) return fail(start, std::string(kExpectedValue));
  if (n < word.size()) return fail(text_.size(), std::string(kEndOfInput));
  pos_ += word.size();
  return true;
}

// Indexes the text without a bounds check, so a byte must be present at pos_. `out` is set before
// the word is verified and means nothing when the call fails.
bool Reader::read_bool(bool& out) {
  if (text_[pos_] == 't') {
    out = true;
    return read_literal("true");
  }
  out = false;
  return read_literal("false");
}

bool Reader::read_null() { return read_literal("null"); }

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view, out)) return false;
  // `out` also serves as the scratch buffer. With escapes the view already points into it and
  // nothing is left to copy; without them the view points into the text.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

// Expects pos_ on the first digit and leaves it after the fourth. "00e9" accumulates 0, 0, 14,
// then 14 * 16 + 9 = 233. A bad digit is reported at its own position.
bool Reader::read_hex4(unsigned& out) {
  if (text_.size() - pos_ < 4) return fail(text_.size(), std::string(kEndOfInput));
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(text_[pos_ + i]);
    if (digit < 0) return fail(pos_ + i, "invalid \\u escape in string");
    out = out * 16 + static_cast<unsigned>(digit);
  }
  pos_ += 4;
  return true;
}

// Plain bytes are gathered as runs and copied only if an escape appears. For ab\ncd the run "ab"
// is appended at the backslash, then the newline, and "cd" at the closing quote. A string without
// escapes never touches `scratch` and is returned as a view of the text.
bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
  ++pos_;  // opening quote
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t run_start = pos_;
  bool escaped = false;
  while (true) {
    // Copy-free scan over the common bytes.
    while (pos_ < text_.size()) {
      unsigned char c = base[pos_];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail(text_.size(), std::string(kEndOfInput));
    unsigned char c = base[pos_];
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(run_start, pos_ - run_start);
      } else {
        scratch.append(text_.data() + run_start, pos_ - run_start);
        out = scratch;
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail(pos_, "control character in string");
    if (c >= 0x80) {
      // A multi-byte character is validated and stepped over, but stays in the current run, so it
      // is copied along with its neighbours.
      support::Utf8Step step = support::decode_utf8_at(text_, pos_);
      if (!step.scalar) return fail(pos_, "invalid UTF-8 in string");
      pos_ += step.length;
      continue;
    }
    // A backslash: from here on the string is built in the scratch buffer.
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    scratch.append(text_.data() + run_start, pos_ - run_start);
    // Remembered because pos_ moves on while the escape is decoded; errors about the whole escape
    // point back at its backslash.
    std::size_t escape_start = pos_;
    ++pos_;
    if (pos_ >= text_.size()) return fail(text_.size(), std::string(kEndOfInput));
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        unsigned unit = 0;
        if (!read_hex4(unit)) return false;
        std::uint32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low = 0;
          bool paired = text_.size() - pos_ >= 2 && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
          if (paired) {
            pos_ += 2;
            if (!read_hex4(low)) return false;
            paired = low >= 0xDC00 && low <= 0xDFFF;
          }
          if (!paired) {
            return fail(escape_start, fmt::format("lone surrogate `\\u{:04x}` in string", unit));
          }
          cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return fail(escape_start, fmt::format("lone surrogate `\\u{:04x}` in string", unit));
        }
        support::append_utf8(scratch, cp);
        break;
      }
      default: return fail(escape_start, "invalid escape in string");
    }
    // The next run starts after the escape; otherwise its raw characters would be copied as well.
    run_start = pos_;
  }
}

// Checks the grammar without converting, and stops at the first byte that cannot belong to the
// number. "1.0" and "1e2" are not integers here, whatever their value. The literal is a view,
// valid as long as the text is.
bool Reader::read_number(NumberToken& out) {
  std::size_t start = pos_;
  out = NumberToken{};
  if (pos_ < text_.size() && text_[pos_] == '-') {
    out.negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return fail(text_.size(), std::string(kEndOfInput));
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON forbids leading zeros, so "01" is an error rather than 0 followed by a stray 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(start, std::string(kInvalidNumber));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail(start, std::string(out.negative ? kInvalidNumber : kExpectedValue));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    out.integer = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail(start, std::string(kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    out.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail(start, std::string(kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  out.literal = text_.substr(start, pos_ - start);
  return true;
}

// Applies the same syntax and depth checks as parsing but builds nothing. Repeated keys pass, and
// so does a number such as 1e999, since it is never converted.
bool Reader::skip_value() {
  switch (peek()) {
    case '{': {
      if (!begin_object()) return false;
      bool first = true;
      std::string_view key;
      std::size_t key_offset = 0;
      while (true) {
        Step step = next_member(first, key, key_offset);
        if (step == Step::end) return true;
        if (step == Step::error || !skip_value()) return false;
      }
    }
    case '[': {
      if (!begin_array()) return false;
      bool first = true;
      while (true) {
        Step step = next_element(first);
        if (step == Step::end) return true;
        if (step == Step::error || !skip_value()) return false;
      }
    }
    case '"': {
      std::string_view ignored;
      // A separate buffer keeps a skipped string with escapes from overwriting a key that still
      // lives in key_scratch_.
      return read_string_view(ignored, skip_scratch_);
    }
    case 't':
    case 'f': {
      bool ignored = false;
      return read_bool(ignored);
    }
    case 'n': return read_null();
    case '\0':
      if (pos_ >= text_.size()) return fail(pos_, std::string(kEndOfInput));
      return fail(pos_, std::string(kExpectedValue));
    default: {
      NumberToken ignored;
      return read_number(ignored);
    }
  }
}

// Non-negative integers try the unsigned range and negative ones the signed range.
// 18446744073709551615 therefore stays an integer, while one more falls through to the conversion
// to double.
bool Reader::parse_number(Value& out) {
  std::size_t start = pos_;
  NumberToken number;
  if (!read_number(number)) return false;
  if (number.integer) {
    if (number.negative) {
      std::int64_t i = 0;
      if (parse_i64(number.literal, i)) {
        out = Value(i);
        return true;
      }
    } else {
      std::uint64_t u = 0;
      if (parse_u64(number.literal, u)) {
        out = Value(u);
        return true;
      }
    }
    // Beyond 64 bits an integer is kept as a real, as other JSON readers do.
  }
  double d = 0;
  if (!parse_double(number.literal, d)) return fail(start, "number out of range");
  out = Value(d);
  return true;
}

// Each element is parsed in place in its new slot. `out` is assigned only after the closing
// bracket, so a failure leaves it as it was.
bool Reader::parse_array(Value& out) {
  if (!begin_array()) return false;
  Array array;
  bool first = true;
  while (true) {
    Step step = next_element(first);
    if (step == Step::end) break;
    if (step == Step::error) return false;
    array.emplace_back();
    if (!parse_value(array.back())) return false;
  }
  out = Value(std::move(array));
  return true;
}

bool Reader::parse_object(Value& out) {
  if (!begin_object()) return false;
  Object object;
  // Built only for large objects; maps a key to its member's position.
  std::unordered_map<std::string, std::size_t> index;
  bool first = true;
  std::string_view key;
  std::size_t key_offset = 0;
  while (true) {
    Step step = next_member(first, key, key_offset);
    if (step == Step::end) break;
    if (step == Step::error) return false;
    Value* existing = nullptr;
    if (object.size() < kLinearKeySearchLimit) {
      existing = object.find(key);
    } else {
      // An empty index means it has not been built yet: at this point the object has at least
      // kLinearKeySearchLimit members, so a built one cannot be empty. Positions stay right
      // because members are only appended.
      if (index.empty()) {
        std::size_t position = 0;
        for (Member& m : object) index.emplace(m.key, position++);
      }
      auto it = index.find(std::string(key));
      if (it != index.end()) existing = &(object.begin() + static_cast<std::ptrdiff_t>(it->second))->value;
    }
    if (existing != nullptr) {
      if (duplicates_ == Duplicates::reject) return fail(key_offset, duplicate_key(key));
      // The later value wins and keeps the first one's place.
      if (!parse_value(*existing)) return false;
      continue;
    }
    // Copied before the value is parsed, since keys inside that value may overwrite the buffer
    // `key` points into.
    std::string owned_key(key);
    // Must run before the append, while size() is still the new member's position. Until an index
    // exists nothing is recorded; building it later picks up all earlier members.
    if (!index.empty()) index.emplace(owned_key, object.size());
    Value& slot = object.append_unchecked(std::move(owned_key), Value());
    if (!parse_value(slot)) return false;
  }
  out = Value(std::move(object));
  return true;
}

// Stops right after the value and does not look at what follows; at the top level, finish makes
// that check.
bool Reader::parse_value(Value& out) {
  switch (peek()) {
    case '{': return parse_object(out);
    case '[': return parse_array(out);
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      out = Value(std::move(text));
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case 'n':
      if (!read_null()) return false;
      out = Value();
      return true;
    case '\0':
      // peek answers '\0' both at the end and for a NUL byte in the text; the position tells them
      // apart.
      if (pos_ >= text_.size()) return fail(pos_, std::string(kEndOfInput));
      return fail(pos_, std::string(kExpectedValue));
    default: return parse_number(out);
  }
}

bool Reader::finish() {
  // The position test catches a NUL byte left in the text, which peek alone would make look like
  // the end.
  if (peek() != '\0' || pos_ < text_.size()) return fail(pos_, "trailing characters");
  return true;
}

}  // namespace support::json::detail
