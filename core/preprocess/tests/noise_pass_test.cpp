/*
 * Covers noise suppression at two levels. suppress_frames() cuts 48 kHz audio into frames of 480,
 * scales them to the 16-bit range for the suppressor and scales the answers back; run_noise_pass()
 * wraps it for 16 kHz buffers, resampling up before and down after. The fake suppressor follows a
 * script for output and probabilities, and its factory records the frames it was given. The first
 * frame goes to the suppressor, but its output is not used.
 */
#include "core/preprocess/noise_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/preprocess/fake_noise_suppressor.h"
#include "core/preprocess/resample.h"
#include "core/preprocess/tests/test_signals.h"

namespace hesk::core {
namespace {

std::vector<float> ramp(std::size_t count, float step) {
  std::vector<float> out(count);
  // With a step of 0.005 the values stay between -0.5 and 0.495, so no clamp interferes. The
  // period of 200 does not divide 480, so frames put back in the wrong place would show.
  for (std::size_t i = 0; i < count; ++i) out[i] = step * static_cast<float>(i % 200) - 0.5f;
  return out;
}

TEST(NoisePass, FramesCoverTheBufferAndTheShortLastOneIsZeroFilled) {
  FakeNoiseSuppressorFactory factory;
  auto suppressor = factory.create();
  const SuppressedAudio out = suppress_frames(std::vector<float>(3000, 0.125f), *suppressor);

  // 6 × 480 = 2880, which leaves 120 samples for a seventh frame. The padding is cut off again, so
  // the output is still 3000 long.
  EXPECT_EQ(out.frames, 7u);
  EXPECT_EQ(out.samples.size(), 3000u);
  const auto frames = factory.frames_seen();
  ASSERT_EQ(frames.size(), 7u);
  for (const auto& frame : frames) ASSERT_EQ(frame.size(), RNNOISE_FRAME);
  const auto& last = frames.back();
  // The suppressor sees 16-bit scale: 0.125 × 32768 = 4096.
  EXPECT_TRUE(std::all_of(last.begin(), last.begin() + 120, [](float x) { return x == 4096.0f; }));
  EXPECT_TRUE(std::all_of(last.begin() + 120, last.end(), [](float x) { return x == 0.0f; }));
}

TEST(NoisePass, FirstFrameKeepsItsInputAndLaterFramesTakeTheSuppressorOutput) {
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.output_scale = 0.5f});
  auto suppressor = factory.create();
  const std::vector<float> input = ramp(1130, 0.005f);
  const SuppressedAudio out = suppress_frames(input, *suppressor);

  ASSERT_EQ(out.samples.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Exact comparison works because the factors 32768 and 0.5 are powers of two and lose no bits.
    const float expected = i < RNNOISE_FRAME ? input[i] : input[i] * 0.5f;
    ASSERT_EQ(out.samples[i], expected) << "sample " << i;
  }
}

TEST(NoisePass, SamplesAreClampedToSixteenBitsGoingInAndToUnitGoingOut) {
  // The second frame is amplified by the fake past full scale.
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.output_scale = 4.0f});
  auto suppressor = factory.create();
  std::vector<float> input(960);
  for (std::size_t i = 0; i < 480; ++i) input[i] = (i % 2 == 0) ? 1.5f : -2.0f;
  for (std::size_t i = 480; i < 960; ++i) input[i] = (i % 2 == 0) ? 0.5f : -0.75f;
  const SuppressedAudio out = suppress_frames(input, *suppressor);

  const auto frames = factory.frames_seen();
  ASSERT_EQ(frames.size(), 2u);
  // 1.5 × 32768 = 49152 is cut to 32767, and -2 × 32768 to -32768; the second frame fits and
  // passes as it is.
  EXPECT_EQ(frames[0][0], 32767.0f);
  EXPECT_EQ(frames[0][1], -32768.0f);
  EXPECT_EQ(frames[1][0], 16384.0f);
  EXPECT_EQ(frames[1][1], -24576.0f);
  // The first frame is not suppressed, yet still clamped on both sides of the scale change.
  EXPECT_EQ(out.samples[0], 32767.0f / 32768.0f);
  EXPECT_EQ(out.samples[1], -1.0f);
  // 16384 × 4 / 32768 = 2, clamped to 1. Suppressor output can thus reach exactly 1, while the
  // first frame tops out at 32767 / 32768.
  EXPECT_EQ(out.samples[480], 1.0f);
  EXPECT_EQ(out.samples[481], -1.0f);
}

TEST(NoisePass, ProbabilitiesOfAllFramesAreSummed) {
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.probabilities = {0.25f, 0.5f, 1.0f}});
  auto suppressor = factory.create();
  const SuppressedAudio out = suppress_frames(std::vector<float>(2000, 0.0f), *suppressor);
  EXPECT_EQ(out.frames, 5u);
  // 2000 samples fill 5 frames, and the last scripted value repeats for the fourth and fifth. The
  // first frame counts here even though its output is dropped.
  EXPECT_FLOAT_EQ(out.probability_sum, 0.25f + 0.5f + 1.0f + 1.0f + 1.0f);
}

TEST(NoisePass, EmptyInputRunsNoFrames) {
  FakeNoiseSuppressorFactory factory;
  auto suppressor = factory.create();
  const SuppressedAudio out = suppress_frames({}, *suppressor);
  EXPECT_EQ(out.frames, 0u);
  EXPECT_TRUE(out.samples.empty());

  std::vector<float> none;
  const auto stats = run_noise_pass(none, *suppressor);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->frames, 0u);
  // With no frames the mean must be 0, not the NaN that 0 / 0 would give.
  EXPECT_EQ(stats->mean_speech_probability, 0.0f);
  EXPECT_TRUE(factory.frames_seen().empty());
}

TEST(NoisePass, BufferKeepsItsLengthAndFramesFollowIt) {
  struct Case {
    std::size_t n;
    std::size_t frames;
  };
  // Each sample becomes three at 48 kHz, so 160 samples fill one frame exactly and 161 (483 at 48
  // kHz) need two.
  const Case cases[] = {{1, 1}, {159, 1}, {160, 1}, {161, 2}, {1000, 7}, {4800, 30}, {4801, 31}};
  for (const Case& c : cases) {
    FakeNoiseSuppressorFactory factory(FakeNoiseScript{.probabilities = {0.0f, 1.0f}});
    auto suppressor = factory.create();
    std::vector<float> samples = test_signals::white_noise(c.n, 0.1f, 5);
    const auto stats = run_noise_pass(samples, *suppressor);
    ASSERT_TRUE(stats.has_value()) << c.n;
    EXPECT_EQ(samples.size(), c.n);
    EXPECT_EQ(stats->frames, c.frames) << c.n;
    // The first frame scores 0 and the others 1, so the mean is (frames - 1) / frames: 6/7 for
    // 1000 samples.
    EXPECT_FLOAT_EQ(stats->mean_speech_probability, static_cast<float>(c.frames - 1) / static_cast<float>(c.frames))
        << c.n;
  }
}

// The same chain written out step by step, with no suppression at all.
std::vector<float> unsuppressed_chain(const std::vector<float>& input) {
  std::vector<float> up = resample_linear(input, 16000, 48000);
  // Repeats the scaling and both clamps in the same order as the pass, because the tests compare
  // the result bit for bit.
  for (float& x : up) x = std::clamp(std::clamp(x * 32768.0f, -32768.0f, 32767.0f) / 32768.0f, -1.0f, 1.0f);
  return resample_to_16k(up, 48000);
}

TEST(NoisePass, AShortBufferPassesUnsuppressed) {
  // The fake silences every frame it answers, so any suppressed sample shows as a change.
  for (std::size_t n : {1u, 80u, 160u}) {
    FakeNoiseSuppressorFactory factory(FakeNoiseScript{.output_scale = 0.0f});
    auto suppressor = factory.create();
    const std::vector<float> input = test_signals::white_noise(n, 0.3f, 13);
    std::vector<float> samples = input;
    const auto stats = run_noise_pass(samples, *suppressor);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->frames, 1u) << n;
    EXPECT_EQ(samples, unsuppressed_chain(input)) << n;
  }

  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.output_scale = 0.0f});
  auto suppressor = factory.create();
  const std::vector<float> input = test_signals::white_noise(400, 0.3f, 13);
  std::vector<float> samples = input;
  // 400 samples become 1200, which is 3 frames; the first covers samples 0 to 159 of the 16 kHz
  // buffer.
  ASSERT_TRUE(run_noise_pass(samples, *suppressor).has_value());
  // Past the first 10 ms the silenced frames come through, a little smeared by the low-pass.
  EXPECT_LT(test_signals::rms(std::span<const float>(samples).subspan(200)), 1e-3);
  // Both ranges stay clear of the border at 160: up to 150 the input is kept, and from 200 on the
  // filter has had 40 samples to ring out.
  EXPECT_GT(test_signals::rms(std::span<const float>(samples).first(150)), 0.1);
}

}  // namespace
}  // namespace hesk::core
