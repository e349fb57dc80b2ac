/*
 * Checks that audio processed block by block during a take ends up identical to what the finished
 * recording would give. The fixture feeds a synthetic capture into a stream, then builds the
 * expected WAV and conditioned samples from the whole capture in one go and compares the two.
 * Other tests make the stream disagree with the recorder, miss its deadline or wait for late
 * blocks, and expect either nothing or the complete take. A manual clock governs the deadlines, so
 * slow machines do not use them up. The last test covers handing a stream to the stop of its own
 * take.
 */
#include "desktop/dictation/take_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "asr-core/wav_decode.h"
#include "core/preprocess/fake_noise_suppressor.h"
#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "desktop/dictation/dictation_wav.h"
#include "recorder/capture.h"
#include "recorder/resample.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;

// A voice-like tone over hiss at the capture rate.
std::vector<float> capture(std::uint32_t rate, double seconds) {
  // The fixed seed makes every call with the same arguments return the same samples, so results
  // can be compared exactly.
  std::mt19937 rng(7);
  std::normal_distribution<float> hiss(0.0f, 0.01f);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t)) + hiss(rng);
  }
  return out;
}

class TakeStreamTest : public ::testing::Test {
 protected:
  TakeStreamConfig config() const {
    TakeStreamConfig c;
    // The environment is taken as it stands at this call, so a test that sets the noise switch
    // does so before calling config().
    c.env = env_;
    c.clock = clock_;
    c.suppressors = &speex_;
    return c;
  }
  // `take` pushed in blocks whose sizes cycle through `blocks`.
  static void feed(TakeStream& stream, const std::vector<float>& take, const std::vector<std::size_t>& blocks) {
    // The last block is cut to what is left. For 1.3 s at 44,100 Hz, 57,330 samples, the sizes
    // 479, 1 and 1000 fit 38 full rounds, or 56,240 samples; the remaining 1,090 go in as 479, 1
    // and 610. `blocks` needs at least one non-zero size, or the loop would not end.
    std::size_t at = 0;
    for (std::size_t i = 0; at < take.size(); ++i) {
      const std::size_t size = std::min(blocks[i % blocks.size()], take.size() - at);
      stream.push(std::span<const float>(take).subspan(at, size));
      at += size;
    }
  }
  // What the stop builds from the recorder's audio, and what the recogniser's decoding makes of it.
  StreamedTake from_the_recording(const std::vector<float>& take, std::uint32_t rate) const {
    // Resamples the whole take at once, so no block boundary can affect the reference. Failures
    // use EXPECT because ASSERT cannot return from a function with a result. The energy stays
    // unset; the caller measures it from the WAV.
    auto resampled = recorder::resample_capture_to_16k(take, rate);
    EXPECT_TRUE(resampled.has_value());
    StreamedTake built;
    built.wav = encode_dictation_wav(*resampled);
    const core::ConditionDeps deps{env_, *clock_, speex_};
    auto decoded = asr_core::decode_wav_to_16k_mono(built.wav, deps);
    EXPECT_TRUE(decoded.has_value());
    if (decoded) built.conditioned = std::move(*decoded);
    return built;
  }
  std::optional<StreamedTake> finish(TakeStream& stream, std::size_t samples, std::uint32_t rate) {
    // The deadline lies on the manual clock, which stands still unless a test advances it, so the
    // drain gets as much real time as it needs.
    return stream.finish(samples, rate, *clock_, clock_->now() + kTakeStreamCatchUp);
  }

  support::Env env_ = support::Env::hermetic();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  core::SpeexNoiseSuppressorFactory speex_;
};

TEST_F(TakeStreamTest, BlocksBuildTheTakeTheRecordingWouldGive) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> blocks;
  };
  // 10 ms blocks at common device rates, single samples, and odd sizes across the 16 kHz frame.
  const Case cases[] = {{48000, {480}}, {44100, {441}}, {16000, {160}}, {48000, {1}}, {44100, {479, 1, 1000}}};
  for (const Case& c : cases) {
    const std::vector<float> take = capture(c.rate, 1.3);
    TakeStream stream(c.rate, config());
    feed(stream, take, c.blocks);
    auto streamed = finish(stream, take.size(), c.rate);
    ASSERT_TRUE(streamed.has_value()) << c.rate;
    const StreamedTake expected = from_the_recording(take, c.rate);
    // Compared byte for byte: a sample lost, repeated or rounded differently at a block boundary
    // would show here.
    EXPECT_EQ(streamed->wav, expected.wav) << c.rate << " Hz, first block " << c.blocks.front();
    const auto energy = measure_speech_energy(expected.wav);
    ASSERT_TRUE(streamed->energy.has_value() && energy.has_value());
    EXPECT_EQ(streamed->energy->peak, energy->peak) << c.rate;
    EXPECT_EQ(streamed->energy->rms, energy->rms) << c.rate;
    EXPECT_EQ(streamed->energy->samples, energy->samples) << c.rate;
    ASSERT_TRUE(streamed->conditioned.has_value());
    EXPECT_EQ(*streamed->conditioned, *expected.conditioned) << c.rate << " Hz, first block " << c.blocks.front();
  }
}

TEST_F(TakeStreamTest, WithTheNoisePassOffTheStreamAgreesToo) {
  // Set before both the stream and the reference are built, since each reads the switch from env_.
  env_.set(std::string(core::kNoiseSwitchVariable), "off");
  const std::vector<float> take = capture(48000, 0.8);
  TakeStream stream(48000, config());
  feed(stream, take, {480});
  auto streamed = finish(stream, take.size(), 48000);
  ASSERT_TRUE(streamed.has_value());
  const StreamedTake expected = from_the_recording(take, 48000);
  EXPECT_EQ(streamed->wav, expected.wav);
  EXPECT_EQ(*streamed->conditioned, *expected.conditioned);
  // And differs from the take with the pass on, so the switch was read.
  env_.unset(std::string(core::kNoiseSwitchVariable));
  EXPECT_NE(*streamed->conditioned, *from_the_recording(take, 48000).conditioned);
}

TEST_F(TakeStreamTest, BlocksThatAreNotTheTakeGiveNothing) {
  const std::vector<float> take = capture(48000, 0.6);
  struct Case {
    std::string name;
    std::size_t missed_block;  // index of a block the drain never got; none past the end
    std::size_t captured;
    std::uint32_t rate;
  };
  // The take has 28,800 samples, so this is 60. As the last block has index 59, a missed_block of
  // 60 skips none.
  const std::size_t blocks = take.size() / 480;
  const Case cases[] = {
      {"a dropped block", 7, take.size(), 48000},
      {"more captured than arrived", blocks, take.size() + 480, 48000},
      {"less captured than arrived", blocks, take.size() - 1, 48000},
      {"another rate", blocks, take.size(), 44100},
      {"a take at its length limit", blocks, recorder::max_take_samples(48000), 48000},
  };
  for (const Case& c : cases) {
    TakeStream stream(48000, config());
    for (std::size_t b = 0; b < blocks; ++b) {
      // Leaving out block 7 delivers 28,320 samples while the recorder reports 28,800.
      if (b != c.missed_block) stream.push(std::span<const float>(take).subspan(b * 480, 480));
    }
    // Tells the stream that no more blocks follow. Where samples are missing, a stop that went on
    // waiting would hang, because nothing advances the clock here.
    stream.close();
    EXPECT_FALSE(finish(stream, c.captured, c.rate).has_value()) << c.name;
  }
}

TEST_F(TakeStreamTest, ADrainThatDoesNotCatchUpInTimeGivesNothing) {
  const std::vector<float> take = capture(48000, 0.6);
  TakeStream stream(48000, config());
  // Only 4,800 of the 28,800 samples have arrived when the stop comes.
  stream.push(std::span<const float>(take).first(4800));
  // The deadline has passed: the stop does not wait for the rest.
  EXPECT_FALSE(stream.finish(take.size(), 48000, *clock_, clock_->now() - 1ms).has_value());
  // Blocks after the stop change nothing.
  stream.push(std::span<const float>(take).subspan(4800));
  // All samples have been pushed by now and this deadline is still ahead, yet the result stays
  // empty: the first finish() is final.
  EXPECT_FALSE(finish(stream, take.size(), 48000).has_value());
}

TEST_F(TakeStreamTest, TheStopWaitsForTheLastBlocks) {
  const std::vector<float> take = capture(48000, 0.6);
  TakeStream stream(48000, config());
  stream.push(std::span<const float>(take).first(9600));
  std::optional<StreamedTake> streamed;
  // The stop blocks until the rest arrives, so it needs a thread of its own while this one goes on
  // pushing.
  auto stop = support::spawn_thread("test-stop", [&] { streamed = finish(stream, take.size(), 48000); });
  // A waiter on the clock shows that the stop is already waiting with 9,600 of 28,800 samples.
  // Without this check the rest could arrive first and the test would prove nothing about waiting.
  ASSERT_TRUE(clock_->wait_for_waiters(1, 10s));
  stream.push(std::span<const float>(take).subspan(9600));
  // `streamed` is written by the other thread and may be read only after this join.
  ASSERT_TRUE(stop.join().has_value());
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->wav, from_the_recording(take, 48000).wav);
}

TEST_F(TakeStreamTest, TheStreamGoesToTheStopOfItsOwnTakeOnce) {
  TakeStreams streams(config());
  auto first = streams.begin("take-1", 48000);
  // Asking with the wrong id gives nothing. The same kind of miss after the second begin() leaves
  // take-2 in place, as the lookup following it shows.
  EXPECT_EQ(streams.take("take-0"), nullptr);
  auto second = streams.begin("take-2", 48000);
  EXPECT_EQ(streams.take("take-1"), nullptr) << "a newer take replaced it";
  EXPECT_EQ(streams.take("take-2"), second);
  EXPECT_EQ(streams.take("take-2"), nullptr) << "handed over once";
}

}  // namespace
}  // namespace hesk::dictation
