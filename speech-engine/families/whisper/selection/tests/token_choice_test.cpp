// Greedy choice, temperature sampling and log-probabilities on scripted logits.

#include <gtest/gtest.h>

#include "speech-engine/families/whisper/selection/detail/cumulative_pick.h"
#include "speech-engine/families/whisper/selection/token_choice.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace transcribe::whisper {
namespace {

// Checks the greedy, sampling and log-probability functions on small hand-written rows of logits.
// Expected values come from closed forms, or from two reference functions here that repeat the
// soft-max and the sampling walk in double precision. The sampling tests also compare generator
// states after the calls, because the number of draws consumed is part of the contract: a draw too
// many or too few shifts the tokens that follow. The last test feeds the cumulative walk directly,
// with targets that random draws would rarely hit.
constexpr float kBanned = -std::numeric_limits<float>::infinity();
constexpr float kChoiceNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNone = -std::numeric_limits<double>::infinity();
// With logits 0 and ln 3 the soft-max weights are 1 and 3, so the probabilities are exactly 1/4
// and 3/4.
const float kLn3 = std::log(3.0f);

// Plain log-softmax over the finite entries, in double.
double reference_log_softmax(const std::vector<float>& logits, std::size_t token, double scale) {
  double top = kNone;
  for (const float x : logits) {
    if (std::isfinite(x)) top = std::max(top, scale * x);
  }
  // Subtracting the largest scaled logit keeps each exponent at or below zero, so the exponentials
  // cannot overflow.
  double sum = 0.0;
  for (const float x : logits) {
    if (std::isfinite(x)) sum += std::exp(scale * x - top);
  }
  return scale * logits[token] - top - std::log(sum);
}

void expect_logprob(double actual, double expected, const char* name) {
  // Infinities are compared exactly, since the difference of two equal infinities is NaN and a
  // tolerance check would fail on it.
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected) << name;
  } else {
    EXPECT_NEAR(actual, expected, 1e-6) << name;
  }
}

TEST(WhisperGreedyChoice, FirstLargestAndItsLogProbability) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::int32_t token;
    double logprob;
  };
  const double e = std::exp(1.0);
  // In the tie case the row 1, 3, 3, 2 has the weights e, e^3, e^3 and e^2. Both tied ids stay in
  // the sum although only index 1 is returned.
  const Case cases[] = {
      {"one in four against three in four", {0.0f, kLn3}, 1, std::log(0.75)},
      {"a tie goes to the lowest index", {1.0f, 3.0f, 3.0f, 2.0f}, 1, 3.0 - std::log(e + 2 * e * e * e + e * e)},
      {"the only finite logit is certain", {kBanned, 4.5f, kBanned}, 1, 0.0},
      {"a NaN neither wins nor counts", {kChoiceNaN, 1.0f, 2.0f}, 2, 2.0 - std::log(e + e * e)},
      {"every id banned", {kBanned, kBanned, kBanned}, 0, kNone},
      {"empty row", {}, 0, kNone},
  };
  for (const Case& c : cases) {
    // A log-probability can never be 123, so this start value exposes a path that returns without
    // writing the output, such as the one for an empty row.
    float logprob = 123.0f;
    EXPECT_EQ(argmax_logprob(c.logits, &logprob), c.token) << c.name;
    expect_logprob(logprob, c.logprob, c.name);
    EXPECT_EQ(argmax_logprob(c.logits), c.token) << c.name << " (without log-probability)";
  }
}

TEST(WhisperTokenLogprob, LogSoftmaxOfTheScaledLogits) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::int32_t token;
    float scale;
    double logprob;
  };
  // The case with scale 0.5 turns 2 ln 3 back into ln 3 and so gives 0.75 again; dividing by the
  // scale would give 4 ln 3 instead.
  const Case cases[] = {
      {"scale 1", {0.0f, kLn3}, 1, 1.0f, std::log(0.75)},
      {"the other token", {0.0f, kLn3}, 0, 1.0f, std::log(0.25)},
      {"scale 0 counts as 1", {0.0f, kLn3}, 1, 0.0f, std::log(0.75)},
      {"a negative scale counts as 1", {0.0f, kLn3}, 1, -2.0f, std::log(0.75)},
      {"the scale multiplies the logits", {0.0f, 2.0f * kLn3}, 1, 0.5f, std::log(0.75)},
      {"NaN and banned ids take no part", {kChoiceNaN, 0.0f, kBanned, kLn3}, 3, 1.0f, std::log(0.75)},
      {"a banned token", {0.0f, kBanned}, 1, 1.0f, kNone},
      {"negative token", {0.0f, 1.0f}, -1, 1.0f, kNone},
      {"token past the row", {0.0f, 1.0f}, 2, 1.0f, kNone},
      {"nothing finite", {kBanned, kChoiceNaN}, 0, 1.0f, kNone},
  };
  for (const Case& c : cases) expect_logprob(token_logprob(c.logits, c.token, c.scale), c.logprob, c.name);
}

TEST(WhisperTokenLogprob, SampledStepIsScoredAtItsTemperature) {
  const std::vector<float> logits = {1.0f, 2.0f, 5.0f, kBanned, -3.0f};
  const float at_temperature = token_logprob(logits, 2, 0.2f);
  EXPECT_NEAR(at_temperature, reference_log_softmax(logits, 2, 0.2), 1e-6);
  // A scale of 0.2 flattens the row: token 2 scores about -0.79, against about -0.07 at scale 1.
  // The gap proves that the scale is really applied.
  EXPECT_GT(std::abs(at_temperature - token_logprob(logits, 2, 1.0f)), 0.1);
}

// The sampling walk, written out: two draws, 53 bits, first running sum above the target.
std::int32_t reference_sample(const std::vector<float>& logits, double temperature, std::mt19937& rng) {
  double top = kNone;
  for (const float x : logits) {
    if (std::isfinite(x)) top = std::max(top, static_cast<double>(x));
  }
  std::vector<double> p(logits.size(), 0.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (std::isfinite(logits[i])) p[i] = std::exp((logits[i] - top) / temperature);
    sum += p[i];
  }
  // The draws sit in two statements because their order matters: the first supplies the low bits
  // and the second the high ones. Within one expression the order of the two calls would be
  // unspecified.
  const std::uint64_t y1 = rng();
  const std::uint64_t y2 = rng();
  // The factor 2097152 is 2^21, dividing by 2048 drops 11 bits, and the divisor is 2^53. The
  // 64-bit operands keep the product from wrapping.
  const double u = static_cast<double>(y2 * 2097152u + y1 / 2048u) / 9007199254740992.0;
  double running = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    running += p[i];
    // The comparison is strict, so a zero weight at the front is not chosen even when the target
    // is 0.
    if (running > u * sum) return static_cast<std::int32_t>(i);
  }
  return -1;  // the walk ran out; no case here reaches it
}

TEST(WhisperSampling, StandardGenerator) {
  // The standard's check value: the 10000th output of a default-seeded MT19937.
  SamplingRng rng;
  // Skipping 9999 outputs makes the next call return the 10000th.
  rng.discard(9999);
  EXPECT_EQ(rng(), 4123659995u);
}

TEST(WhisperSampling, MatchesTheReferenceDrawForDraw) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    float temperature;
    std::uint32_t seed;
  };
  const Case cases[] = {
      {"mild temperature", {0.5f, 2.0f, -1.0f, 1.5f, kBanned, 0.0f, 1.9f, -4.0f}, 0.4f, 1234},
      {"full temperature", {0.5f, 2.0f, -1.0f, 1.5f, kBanned, 0.0f, 1.9f, -4.0f}, 1.0f, 1463005566},
      {"hot and flat", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 7},
      {"banned ids at both ends", {kBanned, 3.0f, 2.5f, kChoiceNaN, 2.9f, kBanned}, 0.8f, 99},
  };
  for (const Case& c : cases) {
    SamplingRng rng(c.seed);
    std::mt19937 reference(c.seed);
    // One scratch serves all steps of a case, as it would in a decoding loop.
    std::vector<double> scratch;
    for (int step = 0; step < 400; ++step) {
      const std::int32_t expected = reference_sample(c.logits, c.temperature, reference);
      // Stops at the first mismatch, because later steps would only repeat the same divergence.
      ASSERT_EQ(sample_token(c.logits, c.temperature, rng, &scratch), expected) << c.name << " step " << step;
    }
    // Equal states after 400 steps mean that both sides consumed 800 outputs.
    EXPECT_EQ(rng, reference) << c.name << ": two draws per token";
  }
}

TEST(WhisperSampling, FrequenciesFollowTheTemperature) {
  // exp(x / T) at T = 0.5 gives weights 1 : 4 : 16 and nothing for the banned id.
  const std::vector<float> logits = {0.0f, std::log(2.0f), std::log(4.0f), kBanned};
  const std::array<double, 4> expected = {1.0 / 21, 4.0 / 21, 16.0 / 21, 0.0};
  SamplingRng rng(42);
  std::array<int, 4> counts{};
  constexpr int kDraws = 40000;
  // The checked access throws for an id outside the row, including a negative one, which the cast
  // turns into a huge index.
  for (int i = 0; i < kDraws; ++i) ++counts.at(static_cast<std::size_t>(sample_token(logits, 0.5f, rng, nullptr)));
  for (std::size_t id = 0; id < counts.size(); ++id) {
    // For the likeliest id the standard deviation of the frequency is about 0.002 over 40000
    // draws, so 0.01 leaves ample room. The fixed seed makes the result repeatable.
    EXPECT_NEAR(static_cast<double>(counts[id]) / kDraws, expected[id], 0.01) << "id " << id;
  }
  EXPECT_EQ(counts[3], 0);
}

TEST(WhisperSampling, SeedDecidesTheSequence) {
  // With 32 equal weights the token depends on the uniform number alone: 0.5 gives the target 16,
  // and the running sum first exceeds it at index 16.
  const std::vector<float> logits(32, 0.0f);
  const auto sequence = [&](std::uint32_t seed) {
    SamplingRng rng(seed);
    std::vector<std::int32_t> tokens;
    for (int i = 0; i < 64; ++i) tokens.push_back(sample_token(logits, 1.0f, rng, nullptr));
    return tokens;
  };
  EXPECT_EQ(sequence(5), sequence(5));
  EXPECT_NE(sequence(5), sequence(6));
}

TEST(WhisperSampling, CasesThatDrawNothing) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    float temperature;
    std::int32_t token;
  };
  const Case cases[] = {
      {"every id banned", {kBanned, kBanned, kChoiceNaN}, 0.7f, 0},
      {"temperature 0 is greedy", {1.0f, 5.0f, 5.0f}, 0.0f, 1},
      {"negative temperature is greedy", {1.0f, 5.0f, 5.0f}, -1.0f, 1},
  };
  for (const Case& c : cases) {
    SamplingRng rng(3);
    EXPECT_EQ(sample_token(c.logits, c.temperature, rng, nullptr), c.token) << c.name;
    // A freshly seeded generator equals the used one only if no output was taken.
    EXPECT_EQ(rng, SamplingRng(3)) << c.name << ": the generator moved";
  }
}

TEST(WhisperSampling, SingleFiniteLogitStillDrawsTwice) {
  const std::vector<float> logits = {kBanned, kBanned, 3.0f, kBanned};
  SamplingRng rng(11);
  EXPECT_EQ(sample_token(logits, 0.7f, rng, nullptr), 2);
  SamplingRng advanced(11);
  // One uniform number takes two outputs, even where the result is already certain. A shortcut for
  // this row would shift the later draws of a seeded run.
  advanced.discard(2);
  EXPECT_EQ(rng, advanced);
}

TEST(WhisperSampling, ScratchIsGrownAndStaleValuesAreIgnored) {
  const std::vector<float> logits = {0.3f, 1.0f, kBanned, 0.9f, 0.2f, 1.1f};
  // Three generators with one seed stay in step, so the scratch is the sole difference between the
  // calls.
  SamplingRng plain(8);
  SamplingRng with_empty(8);
  SamplingRng with_stale(8);
  std::vector<double> empty_scratch;
  // A scratch left from a larger vocabulary: none of its stale values may reach the walk.
  std::vector<double> stale_scratch(64, 1e9);
  for (int i = 0; i < 200; ++i) {
    const std::int32_t expected = sample_token(logits, 0.9f, plain, nullptr);
    ASSERT_EQ(sample_token(logits, 0.9f, with_empty, &empty_scratch), expected) << "draw " << i;
    ASSERT_EQ(sample_token(logits, 0.9f, with_stale, &stale_scratch), expected) << "draw " << i;
  }
  EXPECT_EQ(empty_scratch.size(), logits.size());
  // A larger scratch keeps its size; only its first six entries belong to this row.
  EXPECT_EQ(stale_scratch.size(), 64u);
}

TEST(WhisperSamplingWalk, FirstRunningSumAboveTheTarget) {
  struct Case {
    const char* name;
    std::vector<double> weights;
    double target;
    std::int32_t index;
  };
  // For the target 0.999 the running sums are 0.25, 0.5 and 1.0, so index 2 is the first above it.
  // With the target 1.0 no sum is larger, and the last id with a weight is expected.
  const Case cases[] = {
      {"target 0 takes the first weighted id", {0.25, 0.25, 0.5, 0.0}, 0.0, 0},
      {"reaching the target is not exceeding it", {0.25, 0.25, 0.5, 0.0}, 0.25, 1},
      {"near the end", {0.25, 0.25, 0.5, 0.0}, 0.999, 2},
      {"zero weights are stepped over", {0.0, 0.5}, 0.0, 1},
      // Rounding can leave the sum at the target; a banned (zero) tail id must not be chosen.
      {"sum never exceeds the target", {0.25, 0.25, 0.5, 0.0, 0.0}, 1.0, 2},
      {"nothing weighted", {0.0, 0.0}, 0.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::pick_cumulative(c.weights, c.target), c.index) << c.name;
}

}  // namespace
}  // namespace transcribe::whisper
