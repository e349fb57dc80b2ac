/*
 * Converts clipboard text between UTF-8, Latin-1 and little-endian UTF-16 bytes. Each function
 * walks its input once and builds a new buffer; they share no state.
 */
#include "platform/clipboard/linux/text_forms.h"

#include "support/base/utf8.h"

namespace hesk::platform::x11 {

std::vector<std::uint8_t> utf16_text_of_utf8(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const support::Utf8Step step = support::decode_utf8_at(utf8, i);
    i += step.length;
    const std::uint32_t cp = step.scalar ? static_cast<std::uint32_t>(*step.scalar) : 0xFFFDu;
    // Code points above U+FFFF need two units: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and
    // 0xDE00, stored as bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

std::string utf8_text_of_utf16(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = bytes[2 * i] | (static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8);
    if (u == 0) break;
    // A high surrogate joins the next unit only if that is a low one. Otherwise just the high unit
    // is used up, so D83D 0041 gives U+FFFD and then "A".
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = bytes[2 * i + 2] | (static_cast<std::uint32_t>(bytes[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        support::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      support::append_utf8(out, U'\uFFFD');
    } else {
      support::append_utf8(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

std::string utf8_text_of_latin1(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) support::append_utf8(out, static_cast<char32_t>(b));
  return out;
}

}  // namespace hesk::platform::x11
