/*
 * Decodes UTF-8 one step at a time and builds validation, counting and lossy conversion on that
 * step. Each loop moves on by the returned length, which is never zero, so it reaches the end on
 * any input. append_utf8 is the reverse direction.
 */
#include "support/base/utf8.h"

namespace support {

Utf8Step decode_utf8_at(std::string_view text, std::size_t offset) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(offset);
  if (lead < 0x80) return {lead, 1};
  // The second byte's range depends on the lead byte; this is what rules out overlongs,
  // surrogates and values above U+10FFFF without decoding first.
  std::size_t need;
  // These bounds apply to the second byte only; later bytes may be any continuation byte.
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
    // The bounds check comes before the read. Here and below, k is the number of bytes accepted so
    // far, so the byte that breaks a sequence is left for the next step.
    if (offset + k >= text.size()) return {std::nullopt, k};
    unsigned char byte = at(offset + k);
    bool fits = k == 1 ? (byte >= low && byte <= high) : is_utf8_continuation(byte);
    if (!fits) return {std::nullopt, k};
    // Each byte adds six bits: E0 A4 95 gives 0, then 0x24, then 0x915.
    value = (value << 6) | (byte & 0x3F);
  }
  // The loop leaves k at need + 1, the full length with the lead byte.
  return {value, k};
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.scalar) break;
    i += step.length;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++count;
  return count;
}

// The value is not checked: a surrogate would come out as three bytes that decode_utf8_at rejects.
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

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A replacement takes three bytes and may stand for one, so the output can outgrow this.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = decode_utf8_at(bytes, i);
    if (step.scalar) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

}  // namespace support
