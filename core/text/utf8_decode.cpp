/*
 * Decodes one UTF-8 sequence at a time: the lead byte fixes the length and the smallest scalar
 * that length may carry, then each continuation byte adds six bits. The prefix scan repeats that
 * step from the start and stops at the first invalid one.
 */
#include "core/text/utf8_decode.h"

#include <string>

namespace hesk::core {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    minimum = 0x10000;
  } else {
    return {};
  }
  if (offset + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[offset + k]);
    if (!is_continuation(next)) return {};
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // E0 80 80 builds 0, below its minimum of 0x800; F4 90 80 80 builds 0x110000, above the upper
  // bound.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
  return {scalar, length, true};
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) break;
    i += step.length;
  }
  return i;
}

}  // namespace hesk::core
