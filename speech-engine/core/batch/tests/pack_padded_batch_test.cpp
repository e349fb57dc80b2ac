/*
 * Runs the packing over a table of small batches and compares the whole output, so the zeros are
 * checked along with the copied values.
 */
#include "speech-engine/core/batch/pack_padded_batch.h"

#include <gtest/gtest.h>

namespace transcribe {

namespace {

TEST(PackPaddedBatch, PlacesEachRowAndZeroesThePadding) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> features;
    std::vector<std::int32_t> lengths;
    std::int32_t R;
    std::int32_t T_max;
    std::vector<float> expected;
  };
  // In the short-source case row 1 starts at index 2 and finds only the value 3, so its second
  // place stays zero.
  const Case cases[] = {
      {"two utterances of 2 and 3 frames",
       {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}},
       {2, 3},
       2,
       3,
       {1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}},
      {"empty utterance", {{}, {1, 2}}, {0, 1}, 2, 1, {0, 0, 1, 2}},
      {"length above the batch width is cut", {{1, 2, 3, 4, 5, 6}}, {3}, 2, 2, {1, 2, 4, 5}},
      {"source shorter than its length", {{1, 2, 3}}, {2}, 2, 2, {1, 2, 3, 0}},
      {"missing length", {{1, 2}, {3, 4}}, {1}, 2, 1, {1, 2, 0, 0}},
      {"no utterances", {}, {}, 2, 3, {}},
  };
  for (const Case& c : cases) {
    // Fifty values are more than any case yields, so the buffer must also shrink.
    std::vector<float> out(50, -1.0f);  // stale contents must all be replaced
    transcribe_pack_padded_batch(out, c.features, c.lengths, c.R, c.T_max);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace

}  // namespace transcribe
