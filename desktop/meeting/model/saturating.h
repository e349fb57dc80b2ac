#pragma once
// Counts and times that stop at the largest value rather than wrap: lengths and offsets read
// from files can be anything.

#include <cstdint>
#include <limits>

namespace hesk::meeting {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

}  // namespace hesk::meeting
