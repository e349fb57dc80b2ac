#pragma once
// The hash that names a stored trace text.

#include <cstdint>
#include <string>
#include <string_view>

namespace hesk::core::detail {

// FNV-1a, 64-bit variant, over the bytes of `bytes`.
std::uint64_t fnv1a_64(std::string_view bytes);

// 16 lower-case hexadecimal digits with leading zeros.
std::string hex16(std::uint64_t value);

}  // namespace hesk::core::detail
