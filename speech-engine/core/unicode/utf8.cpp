/*
 * Converts between UTF-8 bytes and code point numbers by moving payload bits in and out of lead
 * and continuation bytes. next_codepoint does the decoding, and utf8_to_codepoints repeats it with
 * one shared position until the text is used up. Decoding checks only the bit patterns, whereas
 * encoding picks the shortest form and limits the value. No state is kept between calls.
 */
#include "speech-engine/core/unicode/utf8.h"

#include <stdexcept>

namespace transcribe::unicode {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// True when the `count` bytes after `pos` exist and all are continuation bytes.
bool continuation_follows(std::string_view text, std::size_t pos, std::size_t count) {
  // The difference counts the lead byte too, so it must exceed count: in "ok\xC3" at position 2 it
  // is 1, too few for one continuation byte. pos must be below the size, or the unsigned
  // subtraction wraps.
  if (text.size() - pos <= count) return false;
  for (std::size_t i = 1; i <= count; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return false;
  }
  return true;
}

// Goes through unsigned char because a signed char holding C3 would widen to 0xFFFFFFC3 and match
// no lead pattern.
std::uint32_t byte_at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

}  // namespace

std::uint32_t next_codepoint(std::string_view text, std::size_t& pos) {
  // Callers stop at the end; reading past it would be undefined, so refuse instead.
  if (pos >= text.size()) throw std::invalid_argument("transcribe::unicode: position past the end of the text");
  const std::uint32_t lead = byte_at(text, pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    if (!continuation_follows(text, pos, 1)) {
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
    }
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const std::uint32_t cp = ((lead & 0x1F) << 6) | (byte_at(text, pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if ((lead & 0xF0) == 0xE0) {
    if (!continuation_follows(text, pos, 2)) {
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
    }
    // E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
    const std::uint32_t cp =
        ((lead & 0x0F) << 12) | ((byte_at(text, pos + 1) & 0x3F) << 6) | (byte_at(text, pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  if ((lead & 0xF8) == 0xF0) {
    if (!continuation_follows(text, pos, 3)) {
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
    }
    const std::uint32_t cp = ((lead & 0x07) << 18) | ((byte_at(text, pos + 1) & 0x3F) << 12) |
                             ((byte_at(text, pos + 2) & 0x3F) << 6) | (byte_at(text, pos + 3) & 0x3F);
    pos += 4;
    return cp;
  }
  // Reached by 80 to BF, a continuation byte with no lead, and by F8 to FF. As with the other
  // throws, pos is left unchanged.
  throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text) {
  std::vector<std::uint32_t> codepoints;
  // Each code point uses at least one byte, so the byte count is an upper bound and the vector
  // never regrows.
  codepoints.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) codepoints.push_back(next_codepoint(text, pos));
  return codepoints;
}

std::string codepoint_to_utf8(std::uint32_t cp) {
  std::string out;
  if (cp <= 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    // 0x7FF splits into 0x1F and 0x3F, giving DF BF.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

int utf8_sequence_length(unsigned char lead) {
  switch (lead >> 4) {
    case 0xC:
    case 0xD: return 2;
    case 0xE: return 3;
    case 0xF: return 4;
    default: return 1;
  }
}

}  // namespace transcribe::unicode
