/*
 * Builds the texts of decode errors. The describe functions turn the offending value into a short
 * phrase, which callers pass as `unexpected` to invalid_type or invalid_value beside the name of
 * what was wanted; describe() picks the phrase by the value's kind. Nothing is kept between calls:
 * each function returns a new string.
 */
#include "support/json/detail/messages.h"

#include <fmt/format.h>

#include "support/json/detail/number_text.h"
#include "support/json/detail/writer.h"
#include "support/json/value.h"

namespace support::json::detail {

namespace {

// Strings quoted in messages are cut so a huge value cannot flood a log line.
constexpr std::size_t kQuotedStringLimit = 120;

// Names a and b give "`a`, `b`"; an empty list gives an empty string, which is why the callers
// handle that case first.
std::string backticked_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Both arguments are inserted as they are, so `unexpected` must already carry its quotes: "boolean
// `true`" and "u8" give "invalid type: boolean `true`, expected u8".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string duplicate_key(std::string_view key) { return fmt::format("duplicate key `{}`", key); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected one of {}", name, backticked_list(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected one of {}", name, backticked_list(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string no_untagged_match(std::string_view enum_name) {
  // The name is empty for a type that declares no untagged_name.
  if (enum_name.empty()) return "data did not match any variant of untagged enum";
  return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}

std::string struct_with_elements(std::string_view record_name, std::size_t count) {
  // Zero takes the plural as well: "struct P with 0 elements".
  return fmt::format("struct {} with {} element{}", record_name, count, count == 1 ? "" : "s");
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  if (text.size() <= kQuotedStringLimit) {
    append_quoted(out, text);
    return out;
  }
  // The limit counts bytes, and text[cut] exists because the text is longer. If a two-byte
  // character fills bytes 119 and 120, byte 120 is a continuation byte, so cut moves back to 119
  // and the whole character is left out.
  std::size_t cut = kQuotedStringLimit;
  // Step back to a character boundary so the excerpt stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  append_quoted(out, text.substr(0, cut));
  out += "...";
  return out;
}

// Takes the digits as text, so a number too large for 64 bits can still be shown.
std::string describe_integer(std::string_view literal) { return fmt::format("integer `{}`", literal); }

std::string describe_real(double value) { return fmt::format("floating point `{}`", double_text(value)); }

std::string describe_bool(bool value) { return fmt::format("boolean `{}`", value ? "true" : "false"); }

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: return std::string(kDescribeNull);
    case Value::Kind::boolean: return describe_bool(*value.as_bool());
    case Value::Kind::integer: {
      // Negatives come out here; an integer that does not fit i64 is above its maximum and is read
      // as u64 below.
      if (auto i = value.as_i64()) return describe_integer(fmt::format("{}", *i));
      return describe_integer(fmt::format("{}", *value.as_u64()));
    }
    case Value::Kind::real: return describe_real(*value.as_double());
    case Value::Kind::string: return describe_string(*value.as_string());
    case Value::Kind::array: return std::string(kDescribeSequence);
    case Value::Kind::object: return std::string(kDescribeMap);
  }
  // Reached only if kind() gives a value with no case above.
  return std::string(kDescribeNull);
}

}  // namespace support::json::detail
