/*
 * Runs the whole conditioning chain on a buffer in place: high-pass, optional noise suppression,
 * then level gain. The fixture supplies the environment, clock and recording logger, and each test
 * passes in the suppressor factory. Results are judged from two sides, the samples themselves and
 * the one debug line that a call on a non-empty buffer logs. Since the recorded events pile up,
 * tests that loop over cases clear the sink before each call.
 */
#include "core/preprocess/condition_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/preprocess/fake_noise_suppressor.h"
#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "core/preprocess/tests/test_signals.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::core {
namespace {

using support::log::Level;

class ConditionAudio : public ::testing::Test {
 protected:
  // The messages of the debug lines logged so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : logs_.sink().events()) {
      // Warnings and other targets are filtered out, so a call that also warns still counts as one
      // line.
      if (event.level == Level::Debug && event.target == "hesk_core::preprocess") {
        out.push_back(event.message);
      }
    }
    return out;
  }
  std::string only_line() const {
    const auto all = lines();
    // A wrong count fails the test but does not stop it, so the empty case needs its own return:
    // back() on an empty vector is undefined.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::string() : all.back();
  }
  void condition(std::vector<float>& samples, const NoiseSuppressorFactory& factory) {
    condition_audio(samples, ConditionDeps{env_, clock_, factory});
  }
  void switch_to(std::string value) { env_.set(std::string(kNoiseSwitchVariable), std::move(value)); }

  // Mutable so that the const helpers above can reach the sink.
  mutable support::log::testing::ScopedRecordingLogger logs_;
  support::Env env_ = support::Env::hermetic();
  // Moves only when a test advances it, which makes the logged times exact: 0µs unless a frame
  // callback adds some.
  support::ManualClock clock_;
};

TEST_F(ConditionAudio, ZerosStayZerosWithUnityGain) {
  FakeNoiseSuppressorFactory factory;
  std::vector<float> samples(800, 0.0f);
  condition(samples, factory);
  EXPECT_EQ(samples, std::vector<float>(800, 0.0f));
  // 800 samples at 160 per frame make 5 frames. Silence gets no gain, so the factor is logged as
  // 1.00.
  EXPECT_EQ(only_line(), "[preprocess] conditioned 800 samples: hp@70Hz rnnoise=5frames/0.50vad/0µs gain×1.00 in 0µs");
}

TEST_F(ConditionAudio, LogLineCarriesFramesProbabilityAndTimes) {
  // Each frame takes 10 µs on the test clock; the first frame sounds like speech, the rest not.
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{
      .probabilities = {1.0f, 0.0f}, .on_frame = [this] { clock_.advance(std::chrono::microseconds(10)); }});
  std::vector<float> samples(1000, 0.0f);
  condition(samples, factory);
  // 1000 / 160 = 6.25, so 7 frames run. The last scripted probability repeats, giving a mean of
  // 1/7 ≈ 0.14, and 7 × 10 µs = 70 µs. Nothing else moves the clock, so the total is 70 µs too.
  EXPECT_EQ(only_line(),
            "[preprocess] conditioned 1000 samples: hp@70Hz rnnoise=7frames/0.14vad/70µs gain×1.00 in 70µs");
}

TEST_F(ConditionAudio, SwitchDecidesTheNoisePass) {
  struct Case {
    std::string value;
    bool pass_runs;
  };
  const Case cases[] = {{"off", false}, {" NO ", false}, {"False", false}, {"0", false},
                        {"1", true},    {"on", true},    {"yes", true},    {"", true}};
  for (const Case& c : cases) {
    // Without this, only_line() would see the lines of the earlier cases as well.
    logs_.sink().clear();
    switch_to(c.value);
    // A new factory per case restarts the count of created states at 0. With the pass off no state
    // may be created at all.
    FakeNoiseSuppressorFactory factory;
    std::vector<float> samples(480, 0.0f);
    condition(samples, factory);
    const std::string line = only_line();
    const bool says_off = line.find("rnnoise=off ") != std::string::npos;
    EXPECT_EQ(!says_off, c.pass_runs) << '"' << c.value << "\": " << line;
    EXPECT_EQ(factory.states_created(), c.pass_runs ? 1u : 0u) << '"' << c.value << '"';
  }
}

// Both calls share one environment and one factory, so a switch value cached from the first call
// would show up as a second "off" line.
TEST_F(ConditionAudio, SwitchIsReadOnEveryCall) {
  FakeNoiseSuppressorFactory factory;
  std::vector<float> samples(480, 0.0f);
  switch_to("off");
  condition(samples, factory);
  env_.unset(std::string(kNoiseSwitchVariable));
  condition(samples, factory);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("rnnoise=off "), std::string::npos) << all[0];
  // 480 samples are 3 frames of 160.
  EXPECT_NE(all[1].find("rnnoise=3frames/"), std::string::npos) << all[1];
}

TEST_F(ConditionAudio, EachCallStartsAFreshSuppressorState) {
  // A reused state would answer the second call from the tail of the list.
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.probabilities = {1.0f, 0.0f}});
  std::vector<float> first(1000, 0.0f);
  std::vector<float> second(1000, 0.0f);
  condition(first, factory);
  condition(second, factory);
  EXPECT_EQ(factory.states_created(), 2u);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  // A fresh state starts the list again and yields 1/7 ≈ 0.14 each time; a state carried over
  // would give 0/7 = 0.00 in the second call.
  EXPECT_NE(all[0].find("7frames/0.14vad"), std::string::npos) << all[0];
  EXPECT_EQ(all[0], all[1]);
}

TEST_F(ConditionAudio, BufferKeepsItsLengthAndLogsItsFrames) {
  struct Case {
    std::size_t n;
    std::string frames;
  };
  // The count is n / 160 rounded up, because the pass triples the rate and works in frames of 480:
  // 161 samples become 483 and need a second frame.
  const Case cases[] = {{1, "1frames"},    {160, "1frames"},     {161, "2frames"},
                        {1000, "7frames"}, {16000, "100frames"}, {16001, "101frames"}};
  for (const Case& c : cases) {
    logs_.sink().clear();
    FakeNoiseSuppressorFactory factory;
    std::vector<float> samples = test_signals::white_noise(c.n, 0.05f, 17);
    condition(samples, factory);
    EXPECT_EQ(samples.size(), c.n);
    const std::string line = only_line();
    // The text before the number anchors the match; a search for "1frames" alone would also accept
    // "101frames".
    EXPECT_NE(line.find("samples: hp@70Hz rnnoise=" + c.frames + "/"), std::string::npos) << c.n << ": " << line;
    EXPECT_NE(line.find("conditioned " + std::to_string(c.n) + " samples"), std::string::npos) << line;
  }
}

TEST_F(ConditionAudio, SpeechIsBroughtToTheTargetLevel) {
  // With the noise pass off, just the high-pass and the gain act on the tone, so its level can be
  // predicted.
  switch_to("off");
  struct Case {
    std::string name;
    float amplitude;
    std::string logged_gain;
  };
  // A 1 kHz tone passes the high-pass untouched, so the gain is 0.05 / (amplitude / √2).
  const Case cases[] = {{"quiet", 0.01f, "gain×7.07 "}, {"loud", 0.9f, "gain×0.08 "}};
  // Quiet: 0.01 / √2 ≈ 0.00707 and 0.05 / 0.00707 ≈ 7.07. Loud: 0.9 / √2 ≈ 0.636 and 0.05 / 0.636
  // ≈ 0.08.
  for (const Case& c : cases) {
    logs_.sink().clear();
    FakeNoiseSuppressorFactory factory;
    std::vector<float> samples = test_signals::sine(1000, 16000, 16000, c.amplitude);
    condition(samples, factory);
    // The first half second is skipped so that the high-pass has settled.
    EXPECT_NEAR(test_signals::rms(std::span<const float>(samples).subspan(8000)), 0.05, 0.001) << c.name;
    EXPECT_LE(test_signals::peak(samples), 0.97f) << c.name;
    const std::string line = only_line();
    EXPECT_NE(line.find(c.logged_gain), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(ConditionAudio, HighPassRemovesDcOffsetAndRumble) {
  switch_to("off");
  FakeNoiseSuppressorFactory factory;
  const std::vector<float> speech = test_signals::sine(1000, 16000, 16000, 0.1f);
  const std::vector<float> rumble = test_signals::sine(15, 16000, 16000, 0.2f);
  std::vector<float> samples(16000);
  // The order of the steps matters here. Measured before the high-pass, the RMS would be about
  // 0.34 and the gain about 0.15, leaving the tone near 0.01 instead of 0.05.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f + speech[i] + rumble[i];
  condition(samples, factory);

  // What is left is the 1 kHz tone, scaled by the gain: its mean is 0.
  const auto settled = std::span<const float>(samples).subspan(8000);
  double mean = 0.0;
  for (float x : settled) mean += x;
  mean /= static_cast<double>(settled.size());
  EXPECT_NEAR(mean, 0.0, 0.002);
  EXPECT_NEAR(test_signals::rms(settled), 0.05, 0.002);
}

TEST_F(ConditionAudio, EmptyBufferIsLeftAlone) {
  FakeNoiseSuppressorFactory factory;
  std::vector<float> samples;
  condition(samples, factory);
  EXPECT_TRUE(samples.empty());
  // An empty buffer returns before a suppressor is created and before anything is logged.
  EXPECT_EQ(factory.states_created(), 0u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConditionAudio, UnavailableSuppressorSkipsThePassAndWarns) {
  FakeNoiseSuppressorFactory factory(FakeNoiseScript{.unavailable = true});
  std::vector<float> samples = test_signals::sine(1000, 16000, 1600, 0.1f);
  condition(samples, factory);
  EXPECT_EQ(samples.size(), 1600u);
  // A missing suppressor is reported like a pass switched off; the warning is what tells the two
  // apart.
  EXPECT_NE(only_line().find("rnnoise=off "), std::string::npos);
  EXPECT_TRUE(logs_.sink().contains(Level::Warn, "noise suppressor unavailable"));
}

TEST_F(ConditionAudio, ConcurrentCallsWithTheRealSuppressorAgree) {
  // One factory serves all threads; the calls can agree only if each works on suppressor state of
  // its own.
  const SpeexNoiseSuppressorFactory factory;
  std::vector<float> input = test_signals::white_noise(8000, 0.02f, 21);
  const std::vector<float> tone = test_signals::sine(300, 16000, 8000, 0.2f);
  // Noise alone in the first half, noise plus tone in the second, so the suppressor meets both.
  for (std::size_t i = 4000; i < 8000; ++i) input[i] += tone[i];

  std::vector<float> alone = input;
  condition(alone, factory);

  constexpr std::size_t kThreads = 4;
  // Sized before the threads start and not resized afterwards, since each thread holds a reference
  // into it.
  std::vector<std::vector<float>> results(kThreads, input);
  std::vector<support::ThreadHandle> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.push_back(support::spawn_thread("condition-test", [&, t] {
      condition_audio(results[t], ConditionDeps{env_, clock_, factory});
    }));
  }
  // Results may be read only after the joins. The switch below also has to wait for them, as the
  // threads share env_.
  for (auto& thread : threads) ASSERT_TRUE(thread.join().has_value());
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], alone) << "thread " << t;
  // The real suppressor did change the audio, so agreement is not trivially true.
  std::vector<float> no_pass = input;
  switch_to("off");
  condition(no_pass, factory);
  EXPECT_NE(no_pass, alone);
}

}  // namespace
}  // namespace hesk::core
