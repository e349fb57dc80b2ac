#pragma once
// Measures of a stored trace text: its hash and its counts of characters and words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::core::detail {

// FNV-1a, 64-bit variant, over the bytes of `bytes`.
std::uint64_t fnv1a_64(std::string_view bytes);

// 16 lower-case hexadecimal digits with leading zeros.
std::string hex16(std::uint64_t value);

// Unicode scalar values; a byte that does not form a valid sequence counts as one.
std::uint64_t count_scalars(std::string_view text);

// The maximal runs of characters without the Unicode White_Space property, in order.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace hesk::core::detail
