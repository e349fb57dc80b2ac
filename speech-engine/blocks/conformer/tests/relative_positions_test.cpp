// The relative positional table against its definition in double precision, for the centred
// table of whole-utterance attention and for a window's table that starts at its left context.
#include "speech-engine/blocks/conformer/relative_positions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace transcribe::conformer {
namespace {

TEST(RelativePositionTable, InterleavesSineAndCosineOfEachOffset) {
  struct Case {
    const char* name;
    std::int64_t d_model;
    std::int64_t n_positions;
    std::int64_t first_offset;
  };
  const Case cases[] = {{"centred, 13 frames", 8, 25, 12}, {"window 3 left 1 right", 16, 5, 3}, {"one frame", 4, 1, 0}};
  for (const Case& c : cases) {
    std::vector<float> inv_freq, table;
    relative_position_table(c.d_model, c.n_positions, c.first_offset, inv_freq, table);
    ASSERT_EQ(inv_freq.size(), static_cast<std::size_t>(c.d_model / 2)) << c.name;
    ASSERT_EQ(table.size(), static_cast<std::size_t>(c.d_model * c.n_positions)) << c.name;
    for (std::int64_t p = 0; p < c.n_positions; ++p) {
      const double offset = static_cast<double>(c.first_offset - p);
      for (std::int64_t m = 0; m < c.d_model / 2; ++m) {
        const double angle = offset * std::exp(-2.0 * m * std::log(10000.0) / static_cast<double>(c.d_model));
        EXPECT_NEAR(table[p * c.d_model + 2 * m], std::sin(angle), 2e-5) << c.name << " row " << p;
        EXPECT_NEAR(table[p * c.d_model + 2 * m + 1], std::cos(angle), 2e-5) << c.name << " row " << p;
      }
    }
  }
}

}  // namespace
}  // namespace transcribe::conformer
