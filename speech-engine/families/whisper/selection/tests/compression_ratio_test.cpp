// The repetition measure over token ids.

#include <gtest/gtest.h>

#include "speech-engine/families/whisper/selection/compression_ratio.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace transcribe::whisper {
namespace {

// The reference value: it deflates hand-written bytes with the same zlib call and level, so
// expectations follow whichever zlib is linked instead of fixed numbers.
float ratio_of_bytes(const std::vector<unsigned char>& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<unsigned char> packed(size);
  EXPECT_EQ(compress2(packed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  return static_cast<float>(static_cast<double>(bytes.size()) / static_cast<double>(size));
}

TEST(WhisperCompressionRatio, ByteWidthFollowsTheVocabulary) {
  struct Case {
    std::int32_t n_vocab;
    int width;
  };
  // Both sides of each step are pinned: 255 and 256, 65535 and 65536. Sizes below 2 must not reach
  // the logarithm.
  const Case cases[] = {{-5, 1},    {0, 1},     {1, 1},     {2, 1},        {255, 1},      {256, 2},
                        {51865, 2}, {65535, 2}, {65536, 3}, {16777216, 4}, {INT32_MAX, 4}};
  for (const Case& c : cases) EXPECT_EQ(compression_byte_width(c.n_vocab), c.width) << "n_vocab " << c.n_vocab;
}

TEST(WhisperCompressionRatio, IdsAreDeflatedAsLittleEndianBytes) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::int32_t n_vocab;
    std::vector<unsigned char> bytes;
  };
  // 300 is 0x012C and so becomes 2C 01; 51864 is 0xCA98 and becomes 98 CA. Exact float equality
  // holds because both sides divide the same two sizes.
  const Case cases[] = {
      {"two bytes per id", {1, 300, 51864, 7}, 51865, {0x01, 0x00, 0x2C, 0x01, 0x98, 0xCA, 0x07, 0x00}},
      {"a negative id as its unsigned low bytes", {-1, 2}, 51865, {0xFF, 0xFF, 0x02, 0x00}},
      {"one byte keeps the low byte", {300, 5}, 100, {0x2C, 0x05}},
      {"three bytes", {0x123456}, 65536, {0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) EXPECT_EQ(compression_ratio(c.tokens, c.n_vocab), ratio_of_bytes(c.bytes)) << c.name;
}

TEST(WhisperCompressionRatio, RepetitionStandsOutFromOrdinaryText) {
  EXPECT_EQ(compression_ratio({}, 51865), 0.0f);

  // 256 equal ids make 512 raw bytes, so passing 2.4 means deflating to 213 bytes or fewer.
  const std::vector<std::int32_t> loop(256, 50364);
  EXPECT_GT(compression_ratio(loop, 51865), 2.4f);

  // Varied ids, as a window of real speech gives, compress hardly at all.
  std::vector<std::int32_t> varied;
  // A fixed seed and wrapping unsigned arithmetic give the same ids on every run. The 400 raw
  // bytes must stay above 333 when packed to keep below 1.2.
  std::uint32_t state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 1664525u + 1013904223u;
    varied.push_back(static_cast<std::int32_t>(state % 50257u));
  }
  EXPECT_LT(compression_ratio(varied, 51865), 1.2f);
}

}  // namespace
}  // namespace transcribe::whisper
