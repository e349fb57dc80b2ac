/*
 * Converts between UTF-8 and UTF-16 for typing and for the clipboard. Both outgoing conversions
 * walk the text with decode_at and split each code point with for_each_unit; typing also adjusts
 * line breaks and records how much source text each unit completes. The way back from clipboard
 * bytes is strict and gives nothing for malformed input.
 */
#include "paster/utf16.h"

#include "support/base/text.h"

namespace hesk::paster {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes in the source
};

// Decodes the code point at `at`; the input is valid UTF-8 (callers clean it first).
CodePoint decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  // These tests are lower bounds, so the largest has to come first.
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  }
  // A sequence cut off by the end of the text yields U+FFFD and takes up the remaining bytes,
  // which keeps the reads below in range and ends the caller's loop.
  if (at + length > text.size()) return {0xFFFD, text.size() - at};
  for (std::size_t i = 1; i < length; ++i) {
    // Each following byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {value, length};
}

// The flag passed to `emit` says whether the unit completes its character. U+1F600 gives v =
// 0xF600, so D83D goes out with false and DE00 with true.
template <class Emit>
void for_each_unit(char32_t cp, Emit emit) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    emit(static_cast<char16_t>(0xD800 + (v >> 10)), false);
    emit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)), true);
  } else {
    emit(static_cast<char16_t>(cp), true);
  }
}

}  // namespace

std::vector<TypedUnit> typing_units(std::string_view text) {
  std::vector<TypedUnit> units;
  // A starting size, not a bound: a lone line feed is one byte but two units.
  units.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = decode_at(text, at);
    const std::size_t start = at;
    const std::size_t end = at + cp.length;
    // In "a\r\nb" the carriage return counts as typed through byte 3, and the line feed that
    // follows is typed unchanged, also through 3.
    if (cp.value == U'\r' && end < text.size() && text[end] == '\n') {
      // A typed CR already gave the line break of a CR LF pair: pasting the LF after it would
      // add a second one.
      units.push_back({u'\r', end + 1});
    } else if (cp.value == U'\n' && (start == 0 || text[start - 1] != '\r')) {
      units.push_back({u'\r', end});
      units.push_back({u'\n', end});
    } else {
      for_each_unit(cp.value, [&](char16_t unit, bool completes) { units.push_back({unit, completes ? end : start}); });
    }
    at = end;
  }
  return units;
}

std::vector<std::uint8_t> clipboard_text_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Room for everything: a UTF-8 byte never yields more than one unit of two bytes, plus the final
  // NUL.
  bytes.reserve(text.size() * 2 + 2);
  auto put = [&](char16_t unit, bool) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = decode_at(text, at);
    for_each_unit(cp.value, put);
    at += cp.length;
  }
  put(u'\0', true);
  return bytes;
}

std::optional<std::string> utf16_bytes_to_string(std::span<const std::uint8_t> bytes) {
  // This also guarantees that `units` has a last element to look at below.
  if (bytes.empty()) return std::string();
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  if (units.back() == u'\0') units.pop_back();

  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      const char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      support::append_utf8(out, cp);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A second half that follows its first half was consumed with it, so one met here stands
      // alone.
      return std::nullopt;
    } else {
      support::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace hesk::paster
