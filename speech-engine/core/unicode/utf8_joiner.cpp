#include "speech-engine/core/unicode/utf8_joiner.h"

#include <cstddef>

namespace transcribe::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length a lead byte announces, 0 for a byte that starts no character.
std::size_t announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may stand at position `index` (1 or more) of a character led by `lead`: the
// second byte's range is narrower after E0, ED, F0 and F4 (no overlong forms, surrogates or
// values past U+10FFFF).
bool fits(unsigned char lead, std::size_t index, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

// Appends the well-formed text of `bytes` to `out`; returns where a character that the end of
// `bytes` cut short begins (bytes.size() when none was).
std::size_t append_complete(std::string_view bytes, std::string& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const std::size_t length = announced_length(lead);
    if (length == 0) {
      out.append(kReplacement);
      ++pos;
      continue;
    }
    std::size_t good = 1;
    while (good < length && pos + good < bytes.size() &&
           fits(lead, good, static_cast<unsigned char>(bytes[pos + good]))) {
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(pos, length));
    } else if (pos + good == bytes.size()) {
      return pos;  // so far well formed: the rest may follow
    } else {
      out.append(kReplacement);  // broken by the byte at pos + good, which is read afresh
    }
    pos += good;
  }
  return pos;
}

}  // namespace

std::string Utf8Joiner::push(std::string_view bytes) {
  held_.append(bytes);
  std::string out;
  const std::size_t cut = append_complete(held_, out);
  held_.erase(0, cut);
  return out;
}

std::string Utf8Joiner::finish() {
  const bool cut_short = !held_.empty();
  held_.clear();
  return cut_short ? std::string(kReplacement) : std::string();
}

}  // namespace transcribe::unicode
