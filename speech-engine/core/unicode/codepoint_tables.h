#pragma once
// The constant Unicode data the classifier is built from (generated into unicode_tables.cpp).

#include <cstdint>
#include <span>

namespace transcribe::unicode {

// One run of code points with equal class flags: from `first` up to the next row's first minus one.
struct CodepointRange {
  std::uint32_t first;
  std::uint16_t flags;
};

// Sorted by `first`; starts at U+0000 and ends with the marker row {0x110000, 0}.
std::span<const CodepointRange> codepoint_ranges();

// The White_Space code points, ascending.
std::span<const std::uint32_t> whitespace_codepoints();

}  // namespace transcribe::unicode
