#pragma once
// Classification of code points into general-category classes and white space.

#include <cstdint>

namespace transcribe::unicode {

// Exactly one class bit (0x01-0x80) is set for every code point below U+110000.
inline constexpr std::uint16_t UC_UNASSIGNED = 0x01;
inline constexpr std::uint16_t UC_NUMBER = 0x02;
inline constexpr std::uint16_t UC_LETTER = 0x04;
inline constexpr std::uint16_t UC_SEPARATOR = 0x08;
inline constexpr std::uint16_t UC_MARK = 0x10;
inline constexpr std::uint16_t UC_PUNCTUATION = 0x20;
inline constexpr std::uint16_t UC_SYMBOL = 0x40;
inline constexpr std::uint16_t UC_OTHER = 0x80;
inline constexpr std::uint16_t UC_CLASS_MASK = 0xFF;
// The White_Space property, on top of the class bit.
inline constexpr std::uint16_t UC_WHITESPACE = 0x100;

// The flag word of `cp`; 0 from U+110000 up. Thread-safe; the first call builds the BMP cache.
std::uint16_t codepoint_flags(std::uint32_t cp);

}  // namespace transcribe::unicode
