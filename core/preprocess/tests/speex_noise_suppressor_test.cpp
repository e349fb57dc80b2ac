#include "core/preprocess/speex_noise_suppressor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/preprocess/tests/test_signals.h"

namespace hesk::core {
namespace {

struct FrameRun {
  std::vector<float> output;
  std::vector<float> probabilities;
};

// Feeds `input` (16-bit scale, a whole number of frames) through one state.
FrameRun run_frames(NoiseSuppressor& suppressor, const std::vector<float>& input) {
  FrameRun run;
  run.output.resize(input.size());
  for (std::size_t start = 0; start + RNNOISE_FRAME <= input.size(); start += RNNOISE_FRAME) {
    const auto in = std::span<const float>(input).subspan(start).first<RNNOISE_FRAME>();
    const auto out = std::span<float>(run.output).subspan(start).first<RNNOISE_FRAME>();
    run.probabilities.push_back(suppressor.process_frame(in, out));
  }
  return run;
}

// 200 frames of steady noise, then 100 frames of a loud tone over the same noise.
std::vector<float> noise_then_tone() {
  constexpr std::size_t kNoiseFrames = 200;
  constexpr std::size_t kToneFrames = 100;
  std::vector<float> input = test_signals::white_noise((kNoiseFrames + kToneFrames) * RNNOISE_FRAME, 300.0f, 1);
  const std::vector<float> tone = test_signals::sine(440, 48000, kToneFrames * RNNOISE_FRAME, 8000.0f);
  for (std::size_t i = 0; i < tone.size(); ++i) input[kNoiseFrames * RNNOISE_FRAME + i] += tone[i];
  return input;
}

double frames_rms(const std::vector<float>& samples, std::size_t first_frame, std::size_t count) {
  return test_signals::rms(std::span<const float>(samples).subspan(first_frame * RNNOISE_FRAME, count * RNNOISE_FRAME));
}

double mean(std::span<const float> values) {
  double sum = 0.0;
  for (float v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

TEST(SpeexNoiseSuppressor, SteadyNoiseIsAttenuatedAndToneSurvives) {
  auto suppressor = SpeexNoiseSuppressor::create();
  ASSERT_NE(suppressor, nullptr);
  const std::vector<float> input = noise_then_tone();
  const FrameRun run = run_frames(*suppressor, input);

  // Once the noise estimate has settled, the noise alone comes out well below its level.
  EXPECT_LT(frames_rms(run.output, 150, 50), 0.5 * frames_rms(input, 150, 50));
  // The tone keeps most of its level.
  EXPECT_GT(frames_rms(run.output, 220, 80), 0.8 * frames_rms(input, 220, 80));
}

TEST(SpeexNoiseSuppressor, SpeechProbabilityRisesWithTheTone) {
  auto suppressor = SpeexNoiseSuppressor::create();
  ASSERT_NE(suppressor, nullptr);
  const FrameRun run = run_frames(*suppressor, noise_then_tone());
  const auto probabilities = std::span<const float>(run.probabilities);
  for (float p : probabilities) {
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, 1.0f);
  }
  const double noise = mean(probabilities.subspan(150, 50));
  const double tone = mean(probabilities.subspan(220, 80));
  EXPECT_GT(tone, 0.8);
  EXPECT_GT(tone, noise + 0.3);
}

TEST(SpeexNoiseSuppressor, OutOfRangeInputIsClampedNotWrapped) {
  auto suppressor = SpeexNoiseSuppressor::create();
  ASSERT_NE(suppressor, nullptr);
  // Wrapped to 16 bits, +40000 would turn negative and -40000 positive; clamped, each block keeps
  // its sign, so the output's blocks keep their order.
  std::vector<float> input;
  for (std::size_t frame = 0; frame < 20; ++frame) {
    for (std::size_t i = 0; i < RNNOISE_FRAME; ++i) {
      const bool high = (i / 24) % 2 == 0;
      input.push_back(high ? 40000.0f : -40000.0f);
    }
  }
  input[5] = std::numeric_limits<float>::quiet_NaN();
  input[6] = std::numeric_limits<float>::infinity();
  input[7] = -std::numeric_limits<float>::infinity();
  const FrameRun run = run_frames(*suppressor, input);
  for (float x : run.output) {
    ASSERT_TRUE(std::isfinite(x));
    ASSERT_GE(x, -32768.0f);
    ASSERT_LE(x, 32767.0f);
    ASSERT_EQ(x, std::round(x));
  }
  for (float p : run.probabilities) {
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, 1.0f);
  }
  // Within the last frame, a high block comes out above a low one.
  const auto last = std::span<const float>(run.output).last(RNNOISE_FRAME);
  EXPECT_GT(mean(last.subspan(0, 24)), mean(last.subspan(24, 24)));
}

TEST(SpeexNoiseSuppressor, MakingAndRunningAStateWritesNothingToStandardError) {
  ::testing::internal::CaptureStderr();
  {
    auto suppressor = SpeexNoiseSuppressor::create();
    ASSERT_NE(suppressor, nullptr);
    run_frames(*suppressor, std::vector<float>(4 * RNNOISE_FRAME, 100.0f));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SpeexNoiseSuppressorFactory, StatesAreIndependent) {
  const SpeexNoiseSuppressorFactory factory;
  const std::vector<float> input = noise_then_tone();
  const std::vector<float> other = test_signals::white_noise(input.size(), 4000.0f, 99);

  auto reference = factory.create();
  const FrameRun expected = run_frames(*reference, input);

  // Two states fed alternately: what one hears must not leak into the other.
  auto a = factory.create();
  auto b = factory.create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<float> out_a(input.size());
  std::array<float, RNNOISE_FRAME> scratch;
  for (std::size_t start = 0; start + RNNOISE_FRAME <= input.size(); start += RNNOISE_FRAME) {
    a->process_frame(std::span<const float>(input).subspan(start).first<RNNOISE_FRAME>(),
                     std::span<float>(out_a).subspan(start).first<RNNOISE_FRAME>());
    b->process_frame(std::span<const float>(other).subspan(start).first<RNNOISE_FRAME>(), scratch);
  }
  EXPECT_EQ(out_a, expected.output);
}

}  // namespace
}  // namespace hesk::core
