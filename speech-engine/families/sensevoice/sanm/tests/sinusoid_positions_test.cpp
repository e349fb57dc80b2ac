// The position table against its formula, and the sizes that give zeros.
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace transcribe::sensevoice {
namespace {

// Row p - 1 holds position p: sines fill the first half of the columns and cosines the second.
TEST(SinusoidPositions, FollowsTheFormulaFromPositionOne) {
  for (const std::int32_t dim : {4, 5, 24, 560}) {
    std::vector<float> table;
    sinusoid_pos_enc(table, dim, 37);
    ASSERT_EQ(table.size(), static_cast<std::size_t>(dim * 37)) << dim;
    const int half = dim / 2;
    for (int p = 1; p <= 37; ++p) {
      for (int i = 0; i < half; ++i) {
        // The exponent runs from 0 to -1 across the half, so width 4 has just the rates 1 and
        // 1/10000.
        const double angle = p * std::pow(10000.0, -static_cast<double>(i) / (half - 1));
        EXPECT_NEAR(table[static_cast<std::size_t>((p - 1) * dim + i)], std::sin(angle), 1e-6) << dim << " " << p;
        EXPECT_NEAR(table[static_cast<std::size_t>((p - 1) * dim + half + i)], std::cos(angle), 1e-6) << dim;
      }
      if (dim % 2 == 1) {
        EXPECT_EQ(table[static_cast<std::size_t>(p * dim - 1)], 0.0f) << "odd width, last column";
      }
    }
  }
}

// Widths 2 and 3 have a half of one, where the formula would divide by half - 1 = 0.
TEST(SinusoidPositions, TooNarrowOrEmptyTablesAreZeros) {
  struct Case {
    std::int32_t dim, n;
    std::size_t size;
  };
  for (const Case c : {Case{2, 5, 10}, Case{3, 5, 15}, Case{1, 4, 4}, Case{8, 0, 0}, Case{0, 3, 0}}) {
    // The table starts with seven ones, so a call that left old contents or the old size behind
    // would fail.
    std::vector<float> table(7, 1.0f);
    sinusoid_pos_enc(table, c.dim, c.n);
    EXPECT_EQ(table.size(), c.size) << c.dim << "x" << c.n;
    for (const float v : table) EXPECT_EQ(v, 0.0f) << c.dim << "x" << c.n;
  }
}

}  // namespace
}  // namespace transcribe::sensevoice
