/*
 * Builds the two-way table between bytes and the characters that byte-level BPE vocabularies write
 * for them. The first call of byte_level_map builds it, later calls share it, and byte_level_byte
 * uses the reverse direction to turn a character back into its byte.
 */
#include "speech-engine/core/unicode/byte_level_map.h"

#include <stdexcept>
#include <vector>

#include "speech-engine/core/unicode/utf8.h"

namespace transcribe::unicode {
namespace {

// Printable bytes keep their own value; the other 68 take U+0100 onwards in ascending byte order.
bool maps_to_itself(int byte) {
  return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
}

const ByteLevelMap* build_map() {
  std::vector<int> bytes;
  std::vector<std::uint32_t> codepoints;
  for (int b = 0; b < 256; ++b) {
    if (maps_to_itself(b)) {
      bytes.push_back(b);
      codepoints.push_back(static_cast<std::uint32_t>(b));
    }
  }
  std::uint32_t next = 0;
  for (int b = 0; b < 256; ++b) {
    if (!maps_to_itself(b)) {
      bytes.push_back(b);
      // Byte 0x20 comes after the 32 bytes 0x00 to 0x1F, so the space becomes 256 + 32 = U+0120.
      codepoints.push_back(256 + next++);
    }
  }
  auto* map = new ByteLevelMap();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    map->byte_text[static_cast<std::size_t>(bytes[i])] = codepoint_to_utf8(codepoints[i]);
    map->byte_of_codepoint.emplace(codepoints[i], static_cast<std::uint8_t>(bytes[i]));
  }
  return map;
}

}  // namespace

const ByteLevelMap& byte_level_map() {
  // Never destroyed: workers may still decode while the process exits.
  static const ByteLevelMap* const map = build_map();
  return *map;
}

int byte_level_byte(std::string_view text) {
  if (text.empty()) return -1;
  std::size_t pos = 0;
  std::uint32_t cp = 0;
  try {
    cp = next_codepoint(text, pos);
  } catch (const std::invalid_argument&) {
    return -1;
  }
  // Only a single character can stand for a byte: "a" gives 0x61, but "ab" leaves pos at 1 of 2
  // and gives -1.
  if (pos != text.size()) return -1;
  const auto& lookup = byte_level_map().byte_of_codepoint;
  const auto found = lookup.find(cp);
  return found == lookup.end() ? -1 : found->second;
}

}  // namespace transcribe::unicode
