#include "core/preprocess/condition_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/preprocess/fake_noise_suppressor.h"
#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "core/preprocess/tests/test_signals.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::core {
namespace {

using support::log::Level;

// Speech-like input: a tone that starts after a quarter second of hiss, so the suppressor has
// noise to learn and speech to keep.
std::vector<float> take(std::size_t n) {
  std::vector<float> samples = test_signals::white_noise(n, 0.01f, 31);
  const std::vector<float> tone = test_signals::sine(220, 16000, n, 0.3f);
  for (std::size_t i = 4000; i < n; ++i) samples[i] += tone[i];
  return samples;
}

class AudioConditionerTest : public ::testing::Test {
 protected:
  ConditionDeps deps(const NoiseSuppressorFactory& factory) const { return ConditionDeps{env_, clock_, factory}; }

  // `input` pushed in pieces whose sizes cycle through `pieces`.
  std::optional<std::vector<float>> streamed(const std::vector<float>& input, const std::vector<std::size_t>& pieces,
                                             const NoiseSuppressorFactory& factory) const {
    AudioConditioner conditioner(deps(factory));
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
      const std::size_t size = std::min(pieces[i % pieces.size()], input.size() - at);
      conditioner.push(std::span<const float>(input).subspan(at, size));
      at += size;
    }
    EXPECT_EQ(conditioner.pushed(), input.size());
    return conditioner.finish();
  }
  std::vector<float> whole(std::vector<float> input, const NoiseSuppressorFactory& factory) const {
    condition_audio(input, deps(factory));
    return input;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : logs_.sink().events()) {
      if (event.level == Level::Debug && event.target == "hesk_core::preprocess") out.push_back(event.message);
    }
    return out;
  }

  mutable support::log::testing::ScopedRecordingLogger logs_;
  support::Env env_ = support::Env::hermetic();
  mutable support::ManualClock clock_;
};

// Piece sizes around the suppressor's frame (160 samples here, 480 at 48 kHz) and the blocks
// the chain works in (4096), and a single sample at a time.
const std::vector<std::vector<std::size_t>> kPieces = {{1},   {7},   {159},           {160},
                                                       {161}, {480}, {4095, 1, 4097}, {160, 320, 1, 159, 1000}};

TEST_F(AudioConditionerTest, PiecesGiveTheWholeBufferResultExactly) {
  const SpeexNoiseSuppressorFactory speex;
  // 1.6 s is 100 frames exactly; the others end inside a frame.
  for (std::size_t n : {1u, 159u, 25600u, 25601u, 26999u}) {
    const std::vector<float> input = take(n);
    const std::vector<float> expected = whole(input, speex);
    for (const auto& pieces : kPieces) {
      const auto out = streamed(input, pieces, speex);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, expected) << "n " << n << ", first piece " << pieces.front();
    }
  }
  // The pass did change the audio, so the agreement above covers the suppressor's output.
  const std::vector<float> with_pass = whole(take(25600), speex);
  env_.set(std::string(kNoiseSwitchVariable), "off");
  EXPECT_NE(whole(take(25600), speex), with_pass);
}

TEST_F(AudioConditionerTest, SwitchedOffTheStreamIsHighPassAndGainOnly) {
  env_.set(std::string(kNoiseSwitchVariable), "off");
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.output_scale = 0.0f});
  const std::vector<float> input = take(20000);
  const std::vector<float> expected = whole(input, factory);
  for (const auto& pieces : kPieces) {
    const auto out = streamed(input, pieces, factory);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, expected) << "first piece " << pieces.front();
  }
  EXPECT_EQ(factory.states_created(), 0u);
  for (const std::string& line : lines()) EXPECT_NE(line.find("rnnoise=off "), std::string::npos) << line;
  // The fake silences every frame it is given, so a pass that ran would show.
  EXPECT_GT(test_signals::rms(expected), 0.04);
}

TEST_F(AudioConditionerTest, AnEmptyStreamGivesNothingAndLogsNothing) {
  FakeNoiseSuppressorFactory factory;
  AudioConditioner conditioner(deps(factory));
  conditioner.push({});
  const auto out = conditioner.finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(factory.states_created(), 0u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(AudioConditionerTest, OneLineForTheStreamWithItsFramesAndTimes) {
  // Each frame takes 10 µs on the test clock; the first frame sounds like speech, the rest not.
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{
      .probabilities = {1.0f, 0.0f}, .on_frame = [this] { clock_.advance(std::chrono::microseconds(10)); }});
  const auto out = streamed(std::vector<float>(1000, 0.0f), {3, 250}, factory);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 1000u);
  EXPECT_EQ(factory.states_created(), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"[preprocess] conditioned 1000 samples: hp@70Hz "
                                              "rnnoise=7frames/0.14vad/70µs gain×1.00 in 70µs"});
}

TEST_F(AudioConditionerTest, FinishesOnceAndTakesNothingAfter) {
  FakeNoiseSuppressorFactory factory;
  AudioConditioner conditioner(deps(factory));
  conditioner.push(take(800));
  const auto first = conditioner.finish();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 800u);
  conditioner.push(take(800));
  EXPECT_EQ(conditioner.pushed(), 800u);
  EXPECT_FALSE(conditioner.finish().has_value());
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace hesk::core
