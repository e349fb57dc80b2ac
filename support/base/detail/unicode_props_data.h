#pragma once
// The constant Unicode data behind unicode_props.h (generated into unicode_props_data.cpp).

#include <cstdint>
#include <span>

namespace support::unicode_data {

inline constexpr std::uint8_t kAlphabetic = 0x1;
inline constexpr std::uint8_t kNumeric = 0x2;  // General_Category Nd, Nl or No
inline constexpr std::uint8_t kWhiteSpace = 0x4;

// One run of code points with equal property bits: from `first` up to the next row's first minus one.
struct PropertyRange {
  std::uint32_t first;
  std::uint8_t flags;
};

// Sorted by `first`; starts at U+0000 and ends with the marker row {0x110000, 0}.
std::span<const PropertyRange> property_ranges();

// A code point whose full lower-case form is not itself; `to` holds one to three code points,
// padded with 0.
struct LowercaseMapping {
  std::uint32_t from;
  std::uint32_t to[3];
};

// Sorted by `from`.
std::span<const LowercaseMapping> lowercase_mappings();

}  // namespace support::unicode_data
