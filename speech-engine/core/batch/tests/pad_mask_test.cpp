/*
 * Checks the mask builder against a table of expected values, with lengths below, at and beyond
 * the frame count.
 */
#include "speech-engine/core/batch/pad_mask.h"

#include <gtest/gtest.h>

#include <limits>

namespace transcribe {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

TEST(PadMask, MarksFramesPastEachUtterance) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> lengths;
    std::int64_t T;
    std::int64_t B;
    PadMaskKind kind;
    std::vector<float> expected;
  };
  // Expected values run utterance by utterance: lengths {0, 7} with T = 4 give four zeros, then
  // four ones.
  const Case cases[] = {
      {"additive", {3, 5}, 5, 2, PadMaskKind::additive, {0, 0, 0, kNegInf, kNegInf, 0, 0, 0, 0, 0}},
      {"binary", {3, 5}, 5, 2, PadMaskKind::binary, {1, 1, 1, 0, 0, 1, 1, 1, 1, 1}},
      {"empty and overlong utterances", {0, 7}, 4, 2, PadMaskKind::binary, {0, 0, 0, 0, 1, 1, 1, 1}},
      {"negative length is all padding", {-2}, 3, 1, PadMaskKind::additive, {kNegInf, kNegInf, kNegInf}},
      {"missing length is all padding", {2}, 2, 2, PadMaskKind::binary, {1, 1, 0, 0}},
      {"no frames", {3}, 0, 1, PadMaskKind::binary, {}},
      {"no utterances", {}, 4, 0, PadMaskKind::additive, {}},
  };
  for (const Case& c : cases) {
    // Exact comparison works because the values are only 0, 1 and negative infinity, and equal
    // infinities compare equal.
    EXPECT_EQ(build_pad_mask(c.lengths, c.T, c.B, c.kind), c.expected) << c.name;
  }
}

}  // namespace

}  // namespace transcribe
