#pragma once
// The byte-level character map: every byte value gets a printable character, so a byte-level BPE
// vocabulary can spell any byte string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace transcribe::unicode {

struct ByteLevelMap {
  // UTF-8 text of the character that stands for each byte value.
  std::array<std::string, 256> byte_text;
  // The standing-in code points back to their byte.
  std::unordered_map<std::uint32_t, std::uint8_t> byte_of_codepoint;
};

// The process's map, built on first use (thread-safe) and never changed.
const ByteLevelMap& byte_level_map();

// The byte that the one character in `text` stands for; -1 for an empty or malformed text, more
// than one character, or a character outside the map.
int byte_level_byte(std::string_view text);

}  // namespace transcribe::unicode
