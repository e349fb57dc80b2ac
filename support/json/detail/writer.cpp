/*
 * Turns values and structure calls into JSON text appended to a caller's string. A stack with one
 * flag per open container drives the layout: key() and item() consult it through separate() to
 * place commas and line breaks, and its depth gives the indentation. Scalars append only their own
 * text, so an array element needs item() before it and a member needs key(). value() walks a
 * parsed value recursively through these same calls.
 */
#include "support/json/detail/writer.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "support/base/utf8.h"
#include "support/json/detail/number_text.h"
#include "support/json/value.h"

namespace support::json::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that may be copied as they are: printable ASCII other than the quote and the backslash.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Expects a quote, a backslash or a control character below 0x20, which is what append_quoted()
// leaves over after its plain run and its test for bytes under 0x80.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Plain bytes are copied as a whole run; the loop then handles the single byte or sequence
    // that stopped it.
    const auto* run = p;
    while (p < end && plain_ascii(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      append_escape(out, *p);
      ++p;
      continue;
    }
    const auto offset = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
    support::Utf8Step step = support::decode_utf8_at(text, offset);
    if (!step.scalar) {
      // One replacement per byte that starts no valid sequence.
      out += kReplacement;
      // Moves one byte only, so the next byte gets its own chance to start a sequence: the bytes
      // C0 80 give two replacements.
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), step.length);
      p += step.length;
    }
  }
  out.push_back('"');
}

// Keeps a reference to the string, which must outlive the writer. Text already in it stays, as
// output is only appended.
Writer::Writer(std::string& out, Style style, Order order) : out_(out), pretty_(style == Style::pretty), order_(order) {
  has_items_.reserve(16);
}

// Two spaces per open container, so the caller must push or pop has_items_ first.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::separate() {
  if (has_items_.empty()) return;  // the top-level value
  if (has_items_.back()) out_.push_back(',');
  // Set even for the first entry, which gets no comma itself; the next one then does, and the
  // closing call knows the container is not empty.
  has_items_.back() = 1;
  if (pretty_) newline_indent();
}

void Writer::null() { out_ += "null"; }

void Writer::boolean(bool value) { out_ += value ? "true" : "false"; }

void Writer::integer(std::int64_t value) {
  // 24 bytes always suffice: the longest value, -9223372036854775808, takes 20, so the result's
  // error code needs no check.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) {
  char buffer[kNumberBufferSize];
  out_.append(buffer, format_double(value, buffer));
}

void Writer::number(float value) {
  char buffer[kNumberBufferSize];
  out_.append(buffer, format_float(value, buffer));
}

void Writer::string(std::string_view value) { append_quoted(out_, value); }

void Writer::begin_object() {
  out_.push_back('{');
  has_items_.push_back(0);
}

void Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
}

void Writer::end_object() {
  bool had_items = has_items_.back() != 0;
  // Popped before the line break so the brace lines up with the parent's entries: in {"a":{"b":1}}
  // the key b is indented by four spaces and the inner closing brace by two. An empty object stays
  // {} in both styles.
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  out_.push_back('[');
  has_items_.push_back(0);
}

void Writer::item() { separate(); }

void Writer::end_array() {
  bool had_items = has_items_.back() != 0;
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); return;
    case Value::Kind::boolean: boolean(*v.as_bool()); return;
    case Value::Kind::integer:
      // Integers above the signed range, such as 9223372036854775808, take the unsigned branch.
      if (auto i = v.as_i64()) {
        integer(*i);
      } else {
        unsigned_integer(*v.as_u64());
      }
      return;
    case Value::Kind::real: number(*v.as_double()); return;
    case Value::Kind::string: string(*v.get_string()); return;
    case Value::Kind::array:
      begin_array();
      for (const Value& element : *v.get_array()) {
        item();
        value(element);
      }
      end_array();
      return;
    case Value::Kind::object: {
      const Object& object = *v.get_object();
      begin_object();
      if (order_ == Order::sorted) {
        // Sorts pointers, leaving the object untouched and copying no members. Nested objects are
        // sorted too, as value() recurses with the same order_.
        std::vector<const Member*> members;
        members.reserve(object.size());
        for (const Member& m : object) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : members) {
          key(m->key);
          value(m->value);
        }
      } else {
        for (const Member& m : object) {
          key(m.key);
          value(m.value);
        }
      }
      end_object();
      return;
    }
  }
}

}  // namespace support::json::detail
