/*
 * Cuts, trims, splits, compares and quotes UTF-8 text that may contain ill-formed bytes. Most
 * functions walk forward with decode_utf8_at and advance by the step length, which is at least one
 * even for bad bytes, so the loops end. trim_end walks backwards through decode_before, and the
 * cuts look for continuation bytes instead of decoding everything. An ill-formed step has no
 * scalar and therefore never counts as white space: it stops a trim and stays within a word.
 */
#include "support/base/text.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace support {

namespace {

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters a debug print escapes because they would be invisible or move the cursor.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// The scalar ending at `end` (exclusive), when the bytes before it form one well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_before(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes to a possible lead byte, then decodes forward to confirm
  // it. With "a" followed by E3 80 80 and end 4, start moves to 1, and the three-byte step ends at
  // 4 as required. Four bytes is the longest sequence, so a long run of stray continuation bytes
  // is not scanned further.
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if (!is_utf8_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  if (start == end) return std::nullopt;
  Utf8Step step = decode_utf8_at(s, start);
  // The end must match too: in C3 A9 80 the step from C3 stops at 2, so the stray 80 is not taken
  // for part of the character.
  if (!step.scalar || start + step.length != end) return std::nullopt;
  return std::pair{*step.scalar, step.length};
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  // Returning here also guarantees that text[cut] below is inside the text.
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte to be dropped. If it does not continue a sequence, the cut is
  // already on a boundary.
  std::size_t cut = max_bytes;
  if (is_utf8_continuation(static_cast<unsigned char>(text[cut]))) {
    // The cut falls inside a sequence: find its lead byte (at most three bytes back) and drop
    // the whole character when it is a well-formed one running past the cut.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      std::size_t i = cut - back;
      if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
      Utf8Step step = decode_utf8_at(text, i);
      // For C3 A9 cut at 1, the lead at 0 runs to 2, past the cut, so the result is empty. If the
      // character ends at or before the cut, the continuation byte is a stray one and the cut
      // stays.
      if (step.scalar && i + step.length > cut) cut = i;
      break;
    }
  }
  return std::string(text.substr(0, cut));
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Stopping at the start of the next character, not on reaching the count, keeps the last
    // character's continuation bytes. For "h", C3 A9, "z" and a limit of 2, this returns at index
    // 3.
    if (count == max_chars) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Step step = decode_utf8_at(text, i);
    if (!step.scalar || !is_unicode_white_space(*step.scalar)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    auto last = decode_before(text, end);
    if (!last || !is_unicode_white_space(last->first)) break;
    end -= last->second;
  }
  return text.substr(0, end);
}

// For text that is all white space, trim_start leaves an empty view and trim_end has nothing to
// do.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && is_ascii_white_space(text[start])) ++start;
  while (end > start && is_ascii_white_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open. In " a  b" a word opens at 1 and closes at 2, the second
  // space finds none open and so adds no empty word, and "b" is added after the loop.
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = decode_utf8_at(text, i);
    bool space = step.scalar && is_unicode_white_space(*step.scalar);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += step.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::size_t count_words(std::string_view text) { return split_words(text).size(); }

std::string to_ascii_lower(std::string_view text) {
  // Working byte by byte is sound for UTF-8 because all bytes of a multi-byte sequence are 0x80 or
  // above and cannot look like A-Z.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = decode_utf8_at(text, i);
    if (!step.scalar) {
      // Each byte of the bad subpart gets its own escape: E2 82 prints as \x{e2}\x{82}. In the
      // format string, doubled braces stand for literal ones.
      for (std::size_t k = 0; k < step.length; ++k) {
        out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i + k]));
      }
      i += step.length;
      continue;
    }
    char32_t c = *step.scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
    i += step.length;
  }
  out += '"';
  return out;
}

}  // namespace support
