#include "support/base/text.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace support {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One step of UTF-8 decoding, following the table of well-formed sequences: the second byte's
// range depends on the lead byte (no overlongs, no surrogates, nothing above U+10FFFF).
struct Step {
  std::optional<char32_t> scalar;  // empty: an ill-formed subpart
  std::size_t length;              // bytes consumed (the maximal subpart when ill-formed)
};

Step decode_one(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    unsigned char byte = at(i + k);
    if (k == 1 ? (byte < low || byte > high) : !is_continuation(byte)) return {std::nullopt, k};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, k};
}


bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Characters a debug print escapes because they would be invisible or move the cursor.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The scalar ending at `end` (exclusive), when the bytes before it form one well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  if (start == end) return std::nullopt;
  Step step = decode_one(s, start);
  if (!step.scalar || start + step.length != end) return std::nullopt;
  return std::pair{*step.scalar, step.length};
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  if (is_continuation(static_cast<unsigned char>(text[cut]))) {
    // The cut falls inside a sequence: find its lead byte (at most three bytes back) and drop
    // the whole character when it is a well-formed one running past the cut.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      std::size_t i = cut - back;
      if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
      Step step = decode_one(text, i);
      if (step.scalar && i + step.length > cut) cut = i;
      break;
    }
  }
  return std::string(text.substr(0, cut));
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (count == max_chars) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_one(bytes, i);
    if (!step.scalar) return false;
    i += step.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_one(bytes, i);
    if (step.scalar) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Step step = decode_one(text, i);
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

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && is_ascii_white_space(text[start])) ++start;
  while (end > start && is_ascii_white_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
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
    Step step = decode_one(text, i);
    if (!step.scalar) {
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
