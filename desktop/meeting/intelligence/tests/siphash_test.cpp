// The hash behind digest ids, checked first with 2 and 4 rounds against the vectors published
// with the algorithm, then with the 1 and 3 rounds the ids use against values from another
// implementation of the same variant with zero keys.
#include "desktop/meeting/intelligence/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hesk::meeting {
namespace {

TEST(SipHash, TwoFourRoundsGiveThePublishedVectors) {
  // Key 00 01 .. 0f; message n is the bytes 00 .. n-1.
  constexpr std::uint64_t k0 = 0x0706050403020100ULL;
  constexpr std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  constexpr std::uint64_t kExpected[] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
  };
  std::string message;
  for (std::uint64_t expected : kExpected) {
    EXPECT_EQ(siphash(message, k0, k1, 2, 4), expected) << "message of " << message.size() << " bytes";
    message.push_back(static_cast<char>(message.size()));
  }
}

TEST(SipHash, OneThreeRoundsWithZeroKeys) {
  struct Case {
    std::string bytes;
    std::uint64_t expected;
  };
  // Short, exactly one word, and over two words: every path of the final word.
  const Case cases[] = {
      {"x", 0xd141bba7fdc215a3ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {std::string("0123456\xff", 8), 0x73aba660808c83e2ULL},
      {"hello world, this is long text", 0x5db78b5d52131888ULL},
      {std::string("m-1\xffm-2\xffskip\xff", 13), 0x6a9a8ea83b4a7366ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash(c.bytes, 0, 0, 1, 3), c.expected) << c.bytes;
}

}  // namespace
}  // namespace hesk::meeting
