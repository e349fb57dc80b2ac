// Timestamp masking on scripted logits over a small vocabulary:
//   ids 0-7 text, 8 end-of-text, 9 another control token, 10 no-timestamps, 11-15 timestamps.

#include <gtest/gtest.h>

#include "speech-engine/families/whisper/selection/timestamp_rules.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::whisper {
namespace {

constexpr std::int32_t kVocab = 16;
constexpr std::int32_t kEot = 8;
constexpr std::int32_t kNoTimestamps = 10;
constexpr std::int32_t kTimestampBegin = 11;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Valid for 0 to 4 here, since ts(4) is id 15, the last in the vocabulary.
constexpr std::int32_t ts(std::int32_t index) { return kTimestampBegin + index; }

// Text 1.0 with id 3 the best at 2.0; end-of-text 1.0; timestamps -1.0 each, so that their
// summed mass (about 0.6 for all five) stays below the best text unless a case raises them.
std::vector<float> base_logits() {
  // The best text logit is 2.0. Five timestamps at -1.0 have a log-sum of -1 + ln 5, about 0.61.
  std::vector<float> logits(kVocab, 1.0f);
  logits[3] = 2.0f;
  logits[9] = -5.0f;
  logits[kNoTimestamps] = 0.5f;
  for (std::int32_t id = kTimestampBegin; id < kVocab; ++id) logits[static_cast<std::size_t>(id)] = -1.0f;
  return logits;
}

// Compares bits, not values: a NaN logit left alone counts as unchanged, which == would deny.
bool same_value(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// `pattern` has one character per id: 'x' banned (-inf), '.' left exactly as it was.
void expect_mask(const std::vector<float>& before, const std::vector<float>& after, const std::string& pattern,
                 const char* name) {
  // A pattern of the wrong length stops the helper here, before the loop can index past its end.
  ASSERT_EQ(pattern.size(), before.size()) << name;
  for (std::size_t id = 0; id < before.size(); ++id) {
    if (pattern[id] == 'x') {
      EXPECT_EQ(after[id], -std::numeric_limits<float>::infinity()) << name << ": id " << id << " should be banned";
    } else {
      EXPECT_TRUE(same_value(after[id], before[id])) << name << ": id " << id << " changed to " << after[id];
    }
  }
}

TEST(WhisperTimestampRules, MasksByTheTokensSoFar) {
  // Overrides replace base logits before masking. A max_initial_index of -1 sets no limit, and
  // cases that leave out the last field use the ordinary no-timestamps id.
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::int32_t max_initial_index;
    std::vector<std::pair<std::int32_t, float>> overrides;
    std::string pattern;
    std::int32_t no_timestamps = kNoTimestamps;
  };
  // The mass cases compare a log-sum with the best text at 2.0. Four timestamps at 1.5 give 1.5 +
  // ln 4 = 2.89 and ban text; at 0.6 they give 1.99 and do not. With one of them NaN, three at 1.5
  // still give 2.60. In the still-open case the two logits of 9.0 belong to banned timestamps;
  // counting them would ban ids 8 and 9 as well. With the limit at INT32_MAX, adding the first
  // timestamp id does not fit in 32 bits, yet the result must be the same as with no limit.
  const Case cases[] = {
      {"the window opens with any timestamp", {}, -1, {}, "xxxxxxxxxxx....."},
      {"initial limit of index 2", {}, 2, {}, "xxxxxxxxxxx...xx"},
      {"initial limit of index 0 leaves only 0.00", {}, 0, {}, "xxxxxxxxxxx.xxxx"},
      {"initial limit beyond the vocabulary", {}, 50, {}, "xxxxxxxxxxx....."},
      {"initial limit at the largest index", {}, INT32_MAX, {}, "xxxxxxxxxxx....."},
      {"after the opening timestamp comes text", {ts(0)}, -1, {}, "..........xxxxxx"},
      {"text after a timestamp: no earlier or equal timestamp", {ts(0), 3}, -1, {}, "..........xx...."},
      {"a lone timestamp after text is closed or ends the window", {ts(0), 3, ts(2)}, -1, {}, "xxxxxxxx..xxx..."},
      {"a closed pair bans every timestamp", {ts(0), 3, ts(2), ts(2)}, -1, {}, "..........xxxxxx"},
      {"text after a pair: only later timestamps", {ts(0), 3, ts(2), ts(2), 4}, -1, {}, "..........xxxx.."},
      {"the initial limit applies to the first token only", {ts(0), 3}, 0, {}, "..........xx...."},
      {"timestamp mass above the best text bans text",
       {ts(0), 3},
       -1,
       {{ts(1), 1.5f}, {ts(2), 1.5f}, {ts(3), 1.5f}, {ts(4), 1.5f}},
       "xxxxxxxxxxxx...."},
      {"timestamp mass just below the best text",
       {ts(0), 3},
       -1,
       {{ts(1), 0.6f}, {ts(2), 0.6f}, {ts(3), 0.6f}, {ts(4), 0.6f}},
       "..........xx...."},
      {"a NaN timestamp logit takes no part in the mass",
       {ts(0), 3},
       -1,
       {{ts(1), kNaN}, {ts(2), 1.5f}, {ts(3), 1.5f}, {ts(4), 1.5f}},
       "xxxxxxxxxxxx...."},
      {"the mass counts only timestamps still open",
       {ts(0), 3, ts(2)},
       -1,
       {{ts(0), 9.0f}, {ts(1), 9.0f}},
       "xxxxxxxx..xxx..."},
      {"no-timestamps id outside the vocabulary", {ts(0), 3}, -1, {}, "...........x....", 99},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh row. The copy is taken after the overrides, so the mask is
    // judged against what the function was really given.
    std::vector<float> before = base_logits();
    for (const auto& [id, value] : c.overrides) before[static_cast<std::size_t>(id)] = value;
    std::vector<float> logits = before;
    apply_timestamp_rules(logits, c.tokens, true, c.no_timestamps, kTimestampBegin, kVocab, kEot, c.max_initial_index);
    expect_mask(before, logits, c.pattern, c.name);
  }
}

TEST(WhisperTimestampRules, WithoutTimestampsNothingChanges) {
  // These lists would trigger the opening, lone-timestamp and closed-pair rules if timestamps were
  // wanted. The initial limit of 0 passed below must have no effect either.
  const std::vector<std::vector<std::int32_t>> token_lists = {{}, {ts(0), 3, ts(2)}, {ts(0), 3, ts(2), ts(2)}};
  for (const auto& tokens : token_lists) {
    const std::vector<float> before = base_logits();
    std::vector<float> logits = before;
    apply_timestamp_rules(logits, tokens, false, kNoTimestamps, kTimestampBegin, kVocab, kEot, 0);
    expect_mask(before, logits, "................", "want_ts false");
  }
}

TEST(WhisperTimestampRules, RowShorterThanTheVocabularyIsMaskedWithinItsLength) {
  // The buffer holds 20 values but the row covers only the first 12, while the call still passes a
  // vocabulary of 16. The 8 values behind the row are copied so that a write past its end shows
  // up.
  std::vector<float> logits(kVocab + 4, 7.0f);
  const std::vector<float> guard(logits.begin() + 12, logits.end());
  const std::span<float> row(logits.data(), 12);
  apply_timestamp_rules(row, {}, true, kNoTimestamps, kTimestampBegin, kVocab, kEot, -1);
  // With no tokens yet, everything below the first timestamp is banned. Id 11 is the one timestamp
  // inside the row and must keep its value.
  for (std::size_t id = 0; id < 11; ++id) EXPECT_EQ(logits[id], -std::numeric_limits<float>::infinity()) << id;
  EXPECT_EQ(logits[11], 7.0f);
  EXPECT_EQ(std::vector<float>(logits.begin() + 12, logits.end()), guard);
}

}  // namespace
}  // namespace transcribe::whisper
