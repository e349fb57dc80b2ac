#pragma once
// SipHash over a byte string with a 128-bit key given as two 64-bit halves. The numbers of
// compression and finalization rounds are parameters: the digest id uses 1 and 3, the published
// reference vectors are for 2 and 4.

#include <cstdint>
#include <string_view>

namespace hesk::meeting {

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds);

}  // namespace hesk::meeting
