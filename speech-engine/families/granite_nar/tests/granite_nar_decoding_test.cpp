// The host steps around the graphs: the pooled BPE CTC decoding over scripted logits and
// importances, the text slots, and the collapse of the decoder's choices.
#include "speech-engine/families/granite_nar/granite_nar_decoding.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using transcribe::granite_nar::bpe_ctc_greedy;
using transcribe::granite_nar::collapse_argmax;
using transcribe::granite_nar::text_slots;

// One row of V logits per frame, each frame's best class given (-1: all equal).
std::vector<float> logits_for(const std::vector<std::int32_t>& best, std::int32_t V) {
  // Every logit starts at 0 and only the chosen class is raised to 5, so a frame given as -1 keeps
  // a row of equal values and exercises the tie rule.
  std::vector<float> out(best.size() * static_cast<std::size_t>(V), 0.0f);
  for (std::size_t t = 0; t < best.size(); ++t) {
    if (best[t] >= 0) out[t * static_cast<std::size_t>(V) + static_cast<std::size_t>(best[t])] = 5.0f;
  }
  return out;
}

// One row of the pooling table: the best class and the importance of each frame, the window length
// in frames, the blank class, and the token ids expected.
struct PooledCase {
  const char* name;
  std::vector<std::int32_t> best;  // per frame
  std::vector<float> importance;
  std::int32_t window;
  std::int32_t blank;
  std::vector<std::int32_t> want;
};

TEST(GraniteNarBpeCtc, PoolsWindowsByImportanceAndCollapses) {
  const std::int32_t V = 6;
  // With blank 0, class k stands for token k - 1: windows {3, 3} and {4, 4} give 2 and 3. A window
  // whose importance sums to almost nothing counts as blank, so it also separates repeats. Weights
  // 0.9 and 0.1 pool to 4.5 for class 3 and 0.5 for class 4, so class 3 wins and gives 2.
  const std::vector<PooledCase> cases = {
      {"blank 0 shifts classes", {3, 3, 4, 4}, {1, 1, 1, 1}, 2, 0, {2, 3}},
      {"other blank keeps classes", {3, 3, 4, 4}, {1, 1, 1, 1}, 2, 5, {3, 4}},
      {"equal neighbours once", {3, 3, 3, 3}, {1, 1, 1, 1}, 2, 0, {2}},
      {"a blank window separates", {3, 3, 0, 0, 3, 3}, {1, 1, 1, 1, 1, 1}, 2, 0, {2, 2}},
      {"a silent window separates", {3, 3, 4, 4, 3, 3}, {1, 1, 0, 0, 1, 1}, 2, 0, {2, 2}},
      {"silence everywhere", {3, 4, 5, 3}, {0, 1e-10f, 0, 0}, 2, 0, {}},
      {"importance weights the frames", {3, 4}, {0.9f, 0.1f}, 2, 0, {2}},
      {"the other frame wins", {3, 4}, {0.1f, 0.9f}, 2, 0, {3}},
      {"short last window", {3, 3, 4}, {1, 1, 1}, 2, 0, {2, 3}},
      {"ties go to the first class", {-1, -1}, {1, 1}, 2, 5, {0}},
      {"window of one frame", {3, 4, 4, 3}, {1, 1, 1, 1}, 1, 0, {2, 3, 2}},
      {"window of zero", {3, 4}, {1, 1}, 0, 0, {}},
  };
  for (const PooledCase& c : cases) {
    const auto T = static_cast<std::int32_t>(c.best.size());
    const std::vector<float> logits = logits_for(c.best, V);
    // A leftover id goes in, so a call that only appended would fail the comparison.
    std::vector<std::int32_t> ids{99};
    EXPECT_TRUE(bpe_ctc_greedy(c.importance, logits.data(), V, T, c.window, c.blank, ids)) << c.name;
    EXPECT_EQ(ids, c.want) << c.name;
  }
  // A single class can only be the blank.
  std::vector<std::int32_t> ids;
  const std::vector<float> one(3, 1.0f);
  // Blank 7 lies outside the single class 0, and the call must still succeed with no ids.
  EXPECT_TRUE(bpe_ctc_greedy({1, 1, 1}, one.data(), 1, 3, 1, 7, ids));
  EXPECT_TRUE(ids.empty());
}

TEST(GraniteNarBpeCtc, ShortImportanceIsAFault) {
  transcribe::testing::LogCapture log;
  // Three frames against two importances: the call must fail instead of reading past the end of
  // the shorter array.
  const std::vector<float> logits = logits_for({3, 3, 3}, 6);
  std::vector<std::int32_t> ids{1};
  EXPECT_FALSE(bpe_ctc_greedy({1, 1}, logits.data(), 6, 3, 2, 0, ids));
  // The old id is cleared on failure too, so a caller cannot mistake it for a result.
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log.has(3, "granite_nar BPE CTC: importance has 2 entries, need >= 3"));
}

TEST(GraniteNarTextSlots, PadsToEightAndInterleavesEos) {
  std::vector<std::int32_t> slots;
  // n tokens need 2n + 1 slots, with at least 8: no tokens give 8, three need 7 and are padded to
  // 8, four need 9. Tokens sit at the odd places and the end id fills the rest.
  text_slots({}, 9, slots);
  EXPECT_EQ(slots, (std::vector<std::int32_t>(8, 9)));
  text_slots({4, 5, 6}, 9, slots);
  EXPECT_EQ(slots, (std::vector<std::int32_t>{9, 4, 9, 5, 9, 6, 9, 9}));
  text_slots({4, 5, 6, 7}, 9, slots);
  EXPECT_EQ(slots, (std::vector<std::int32_t>{9, 4, 9, 5, 9, 6, 9, 7, 9}));
}

TEST(GraniteNarCollapse, DropsEosAndRepeats) {
  const std::int32_t V = 5;
  const std::int32_t eos = 4;
  struct Case {
    std::vector<std::int32_t> best;
    std::vector<std::int32_t> want;
  };
  // An end id is dropped but still parts its neighbours, so {1, 4, 1} keeps both ones while {1, 1}
  // keeps one. The row of equal logits picks class 0.
  const Case cases[] = {
      {{1, 4, 1}, {1, 1}}, {{1, 1}, {1}}, {{4, 4, 4}, {}}, {{2, 3, 3, 4, 2}, {2, 3, 2}}, {{-1}, {0}},
  };
  for (const Case& c : cases) {
    const std::vector<float> logits = logits_for(c.best, V);
    std::vector<std::int32_t> ids{7};
    collapse_argmax(logits.data(), V, static_cast<std::int32_t>(c.best.size()), eos, ids);
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
