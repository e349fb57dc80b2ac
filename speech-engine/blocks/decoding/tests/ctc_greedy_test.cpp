// The CTC collapse: runs of one class give one emission at their first frame, blanks separate
// runs, and ties go to the lower class.
#include "speech-engine/blocks/decoding/ctc_greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace transcribe::decoding {
namespace {

// One row per frame with a clear winner.
std::vector<float> rows_for(const std::vector<std::int32_t>& best, std::int32_t n_classes) {
  // The winner's 2 stands clear of the -1 background, so there are no ties. Each id must be below
  // n_classes: for best {1, 3} and 4 classes, frame 1 sets element 1 * 4 + 3 = 7.
  std::vector<float> scores(best.size() * static_cast<std::size_t>(n_classes), -1.0f);
  for (std::size_t t = 0; t < best.size(); ++t) scores[t * static_cast<std::size_t>(n_classes) + best[t]] = 2.0f;
  return scores;
}

TEST(CtcGreedy, CollapsesRunsAndDropsBlanks) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> best;
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;  // id, frame
  };
  constexpr std::int32_t kBlank = 3;
  // In the first case frame 1 repeats class 1 and is dropped; the blank at frame 2 ends the run,
  // so frame 3 emits class 1 again.
  const Case cases[] = {
      {"blank separates a repeat", {1, 1, kBlank, 1}, {{1, 0}, {1, 3}}},
      {"one run", {1, 1, 1}, {{1, 0}}},
      {"only blanks", {kBlank, kBlank}, {}},
      {"changes without blanks", {0, 2, 2, 0}, {{0, 0}, {2, 1}, {0, 3}}},
      {"leading blank", {kBlank, 2}, {{2, 1}}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<float> scores = rows_for(c.best, 4);
    std::vector<CtcEmission> out;
    // With no frames the score pointer may be null, which is fine because no row is read.
    ctc_greedy_collapse(scores.data(), static_cast<std::int32_t>(c.best.size()), 4, kBlank, out);
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const CtcEmission& e : out) got.emplace_back(e.id, e.frame);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(CtcGreedy, SilentClassesAreNeverEmittedButEndARun) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> best;
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;  // id, frame
  };
  constexpr std::int32_t kBlank = 0;
  const std::vector<std::int32_t> silent = {1, 2};
  // In the first case frames 4 and 5 form one run of class 4; silent class 2 at frame 6 emits
  // nothing but ends the run, so frame 7 emits class 4 again.
  const Case cases[] = {
      {"silent class between repeats", {5, 5, kBlank, 5, 4, 4, 2, 4}, {{5, 0}, {5, 3}, {4, 4}, {4, 7}}},
      {"only silent classes", {1, 2, 2, 1}, {}},
      {"silent run then the same class", {1, 1, 3}, {{3, 2}}},
  };
  for (const Case& c : cases) {
    const std::vector<float> scores = rows_for(c.best, 6);
    std::vector<CtcEmission> out;
    ctc_greedy_collapse(scores.data(), static_cast<std::int32_t>(c.best.size()), 6, kBlank, out, silent);
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const CtcEmission& e : out) got.emplace_back(e.id, e.frame);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(CtcGreedy, FirstMaximumWinsTies) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::int32_t expected;
  };
  // Comparisons with a not-a-number are false: a later one cannot replace the best, and a leading
  // one cannot be beaten, so {NAN, 4} answers 0.
  const Case cases[] = {
      {"tie goes to the first", {0.5f, 2.0f, 2.0f}, 1},
      {"last is largest", {0.0f, 1.0f, 3.0f}, 2},
      {"one class", {7.0f}, 0},
      {"a not-a-number never wins", {1.0f, NAN, 3.0f, NAN}, 2},
      {"a leading not-a-number is never replaced", {NAN, 4.0f}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_argmax(c.scores.data(), static_cast<std::int32_t>(c.scores.size())), c.expected) << c.name;
  }
  const float two[] = {1.0f, 5.0f};
  // The count of 1 hides the larger second score, so the answer shows that nothing past n is
  // considered.
  EXPECT_EQ(first_argmax(two, 1), 0) << "fewer than two classes always answer 0";
}

}  // namespace
}  // namespace transcribe::decoding
