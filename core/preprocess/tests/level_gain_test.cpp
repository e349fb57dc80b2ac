/*
 * Covers the gain that brings a buffer to an RMS of 0.05, and the flushing of tiny values to 0.
 * apply_level_gain() measures the buffer, picks a gain, changes the samples in place and returns
 * the gain it used, with 1 meaning the level was left alone. The gain is limited to 8 and to 0.97
 * / peak; silence and gains very close to 1 are passed over.
 */
#include "core/preprocess/level_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/preprocess/tests/test_signals.h"

namespace hesk::core {
namespace {

// `count` samples of which the first `loud` hold ±`value` (alternating sign) and the rest 0, so
// rms and peak are set by construction.
std::vector<float> spikes(float value, std::size_t loud, std::size_t count) {
  std::vector<float> out(count, 0.0f);
  for (std::size_t i = 0; i < loud; ++i) out[i] = (i % 2 == 0) ? value : -value;
  return out;
}

TEST(LevelGain, GainTable) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    float expected_gain;  // 1: left unchanged
  };
  // For spikes() the RMS is value × √(loud / count). Row 1: 0.05 × √(1/25) = 0.01, so 0.05 / 0.01
  // = 5. Row 3: RMS 0.001 asks for 50 and gets 8. Row 4: 5 would push the peak of 0.2 to 1.0, so
  // 0.97 / 0.2 = 4.85 wins. The last row asks for about 1.58, yet the peak limit turns it into a
  // reduction.
  const Case cases[] = {
      {"rms 0.01 peak 0.05 is raised by 5", spikes(0.05f, 1, 25), 5.0f},
      {"rms 0.2 peak 0.9 is lowered to a quarter", spikes(0.9f, 4, 81), 0.25f},
      {"rms 0.001 peak 0.1 is capped at 8", spikes(0.1f, 1, 10000), 8.0f},
      {"rms 0.01 peak 0.2 is held to 0.97 / peak", spikes(0.2f, 1, 400), 4.85f},
      {"rms below 0.001 is silence", spikes(0.0009f, 1, 1), 1.0f},
      {"all zeros", std::vector<float>(64, 0.0f), 1.0f},
      {"gain 1.0005 is not worth applying", std::vector<float>(50, 0.05f / 1.0005f), 1.0f},
      {"gain 0.9995 is not worth applying", std::vector<float>(50, 0.05f / 0.9995f), 1.0f},
      {"gain 1.002 is applied", std::vector<float>(50, 0.05f / 1.002f), 1.002f},
      {"gain 0.998 is applied", std::vector<float>(50, 0.05f / 0.998f), 0.998f},
      {"a lone full-scale click is held under the ceiling", spikes(1.0f, 1, 1000), 0.97f},
  };
  for (const Case& c : cases) {
    std::vector<float> samples = c.samples;
    const float applied = apply_level_gain(samples);
    EXPECT_NEAR(applied, c.expected_gain, 1e-4f) << c.name;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Ties the returned value to what really happened to each sample.
      ASSERT_FLOAT_EQ(samples[i], c.samples[i] * applied) << c.name << " sample " << i;
    }
    if (applied != 1.0f) {
      EXPECT_LE(test_signals::peak(samples), 0.97f + 1e-6f) << c.name;
    }
  }
}

TEST(LevelGain, UnchangedBuffersAreBitForBitTheSame) {
  for (const std::vector<float>& input : {spikes(0.0009f, 1, 1), std::vector<float>(50, 0.05f / 1.0005f)}) {
    std::vector<float> samples = input;
    EXPECT_EQ(apply_level_gain(samples), 1.0f);
    // A gain of 1.0005 must be skipped, not applied and reported as 1.
    EXPECT_EQ(samples, input);
  }
}

TEST(LevelGain, SpeechEndsNearTheTargetLevel) {
  struct Case {
    std::string name;
    float amplitude;
  };
  const Case cases[] = {{"quiet tone", 0.02f}, {"loud tone", 0.9f}};
  for (const Case& c : cases) {
    std::vector<float> samples = test_signals::sine(440, 16000, 16000, c.amplitude);
    apply_level_gain(samples);
    // 0.02 / √2 ≈ 0.0141 needs a gain of about 3.5, well inside both limits, so the target is
    // reached.
    EXPECT_NEAR(test_signals::rms(samples), 0.05, 0.0005) << c.name;
  }
}

TEST(LevelGain, EmptyBufferIsLeftAlone) {
  std::vector<float> samples;
  EXPECT_EQ(apply_level_gain(samples), 1.0f);
}

TEST(LevelGain, NotANumberLeavesTheBufferAlone) {
  // One NaN makes the RMS NaN, and a gain derived from that would spoil the good samples too. The
  // middle sample is not compared, as NaN never equals itself.
  std::vector<float> samples{0.5f, std::nanf(""), -0.5f};
  EXPECT_EQ(apply_level_gain(samples), 1.0f);
  EXPECT_EQ(samples[0], 0.5f);
  EXPECT_EQ(samples[2], -0.5f);
}

// A filter ringing out over digital silence leaves values below a float's normal range; they
// become 0 (they are nothing audible, and slow every later pass), with or without a gain.
TEST(LevelGain, ValuesBelowTheNormalRangeBecomeZero) {
  const float tiny = std::numeric_limits<float>::min() / 4.0f;
  struct Case {
    std::string name;
    float gain;
  };
  const Case cases[] = {{"no gain", 1.0f}, {"a gain", 2.0f}};
  for (const Case& c : cases) {
    // min() is the smallest normal value and has to survive; only what lies below it is flushed.
    std::vector<float> samples{tiny, -tiny, std::numeric_limits<float>::min(), 0.25f};
    scale_samples(samples, c.gain);
    // -0.0f compares equal to 0.0f, so the sign of a flushed value is left open.
    EXPECT_EQ(samples, (std::vector<float>{0.0f, 0.0f, std::numeric_limits<float>::min() * c.gain, 0.25f * c.gain}))
        << c.name;
  }
  // The whole-buffer form too, also where it leaves the level alone.
  std::vector<float> quiet{tiny, 0.0f};
  // This buffer counts as silence, so no gain applies, but the flushing still happens.
  EXPECT_EQ(apply_level_gain(quiet), 1.0f);
  EXPECT_EQ(quiet, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace hesk::core
