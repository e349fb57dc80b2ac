#pragma once
// Bodies for download tests: repeatable bytes that no run of zeros or text could pass for, and
// the digest the transfer checks them against.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/stt/detail/sha256_stream.h"

namespace hesk::stt::testing {

inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

inline std::string sha256_of(std::string_view bytes) {
  detail::Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

}  // namespace hesk::stt::testing
