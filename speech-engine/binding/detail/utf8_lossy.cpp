/*
 * Walks a text one UTF-8 sequence at a time. One helper classifies the bytes at a position; the
 * validity check stops at its first failure, while the lossy copy writes a replacement and skips
 * the bad part.
 */
#include "speech-engine/binding/detail/utf8_lossy.h"

namespace transcribe::binding::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `invalid` set to the number of bytes
// that make up the maximal ill-formed prefix (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& invalid) {
  // Plain char may be signed, and then a byte such as 0xC3 would compare as negative and pass for
  // ASCII.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  invalid = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      invalid = i;
      return 0;
    }
    const unsigned char c = byte(pos + i);
    // Only the second byte has a narrowed range. For ED A0 80, A0 exceeds 9F, so invalid is 1; A0
    // and 80 then fail as lead bytes, giving three replacements.
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      invalid = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t invalid = 0;
    const std::size_t length = sequence_at(text, pos, invalid);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t invalid = 0;
    const std::size_t length = sequence_at(text, pos, invalid);
    if (length == 0) {
      out += kReplacement;
      // At least 1 on failure, so the loop always advances.
      pos += invalid;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace transcribe::binding::detail
