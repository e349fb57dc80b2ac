/*
 * Assembles and splits integers byte by byte, so the result doesn't depend on the machine's byte
 * order or on alignment.
 */
#pragma once
// Little-endian fields of a WAV header, read and written.

#include <cstdint>

namespace hesk::meeting::detail {

inline std::uint16_t get_u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

inline std::uint32_t get_u32(const unsigned char* at) {
  // Widened before shifting: a top byte of 0x80 or more would otherwise reach an int's sign bit.
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline void put_u16(char* at, std::uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

inline void put_u32(char* at, std::uint32_t value) {
  // Lowest byte first: 16000 (0x3E80) becomes 80 3E 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace hesk::meeting::detail
