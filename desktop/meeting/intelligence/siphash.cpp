/*
 * Hashes a byte string to 64 bits under a 128-bit key. The key halves seed four state words, whole
 * eight-byte blocks are absorbed in order, then a last word with the leftover bytes and the
 * length, and after the finalization rounds the four words are xored into the result.
 */
#include "desktop/meeting/intelligence/siphash.h"

#include <bit>
#include <cstddef>

namespace hesk::meeting {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word, int rounds) {
    // The word goes into v3 before the rounds and into v0 after them; swapping the two changes
    // every hash.
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

// Eight bytes as a little-endian word, whatever the machine's order.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                      int finalization_rounds) {
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // 13 bytes give 8 here and leave 5 for the last word. At most 7 remain, so they never reach the
  // length byte.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    state.absorb(little_endian_word(data + offset, 8), compression_rounds);
  }
  // The last word carries the remaining bytes and, in its top byte, the length modulo 256.
  const std::uint64_t last =
      little_endian_word(data + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xff} << 56);
  state.absorb(last, compression_rounds);
  state.v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace hesk::meeting
