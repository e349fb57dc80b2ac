/*
 * Covers linear resampling in its whole-buffer and streaming forms, and the conversion to 16 kHz
 * built on it. The streaming form holds back output until the right-hand neighbour is known, and
 * finish() writes the rest, so it must be called last. resample_to_16k() copies 16 kHz input,
 * interpolates lower rates and low-passes higher ones first.
 */
#include "core/preprocess/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/preprocess/tests/test_signals.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::core {
namespace {

TEST(ResampleLinear, InterpolatesBetweenNeighbours) {
  struct Case {
    std::string name;
    std::vector<float> input;
    std::uint32_t from;
    std::uint32_t to;
    std::vector<float> expected;
  };
  // Output sample k is read at input position k × from / to. From 48000 to 32000 the step is 1.5,
  // so positions 0, 1.5, 3 and 4.5 give 0, 4.5, 9 and 13.5. Past the last input sample its value
  // is repeated.
  const Case cases[] = {
      {"empty stays empty", {}, 8000, 16000, {}},
      {"same rate is a copy", {0.1f, -0.2f, 0.3f}, 44100, 44100, {0.1f, -0.2f, 0.3f}},
      {"doubling puts midpoints between and repeats the last",
       {0.0f, 1.0f, 0.0f, -1.0f},
       8000,
       16000,
       {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -1.0f}},
      {"two thirds lands between samples", {0, 3, 6, 9, 12, 15}, 48000, 32000, {0, 4.5f, 9, 13.5f}},
      {"a third keeps every third", {0, 1, 2, 3, 4, 5, 6}, 48000, 16000, {0, 3, 6}},
      {"one sample up repeats it", {0.25f}, 16000, 48000, {0.25f, 0.25f, 0.25f}},
      {"a target of 0 Hz gives nothing", {1, 2, 3}, 16000, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_linear(c.input, c.from, c.to), c.expected) << c.name;
  }
}

TEST(ResampleLinear, SourceRateZeroGivesEmptyAndWarns) {
  support::log::testing::ScopedRecordingLogger logs;
  const std::vector<float> input{0.5f, 0.25f};
  EXPECT_TRUE(resample_linear(input, 0, 16000).empty());
  EXPECT_TRUE(resample_to_16k(input, 0).empty());
  // Two calls, two warnings: each function warns once for its own call.
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "cannot resample audio from 0 Hz"), 2u);
}

TEST(ResampleLinear, UpsamplingSpeechToTheSuppressorRateTriplesTheLength) {
  // The step of 1/3 has no exact binary form, so the long input would reveal a position that
  // drifts.
  for (std::size_t n : {1u, 2u, 7u, 160u, 1000u, 480000u}) {
    const std::vector<float> input(n, 0.125f);
    EXPECT_EQ(resample_linear(input, 16000, 48000).size(), 3 * n) << "n=" << n;
  }
}

// `input` pushed in pieces whose sizes cycle through `pieces`.
std::vector<float> streamed(const std::vector<float>& input, std::uint32_t from, std::uint32_t to,
                            const std::vector<std::size_t>& pieces) {
  LinearResampler resampler(from, to);
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    // The last piece is cut to what is left, so subspan() never reaches past the end.
    const std::size_t size = std::min(pieces[i % pieces.size()], input.size() - at);
    resampler.push(std::span<const float>(input).subspan(at, size), out);
    at += size;
  }
  resampler.finish(out);
  return out;
}

TEST(LinearResampler, PiecesGiveWhatTheWholeBufferGives) {
  struct Rates {
    std::uint32_t from;
    std::uint32_t to;
  };
  const Rates rates[] = {{16000, 48000}, {48000, 16000}, {44100, 16000}, {8000, 16000},
                         {11025, 16000}, {16000, 16000}, {16000, 0}};
  // Single samples, pieces smaller than one output step, and uneven cycles put the borders at many
  // positions; none may change a value.
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {2}, {3}, {7}, {160}, {479, 1, 480}, {1000, 13}};
  for (std::size_t n : {1u, 2u, 3u, 100u, 4801u}) {
    const std::vector<float> input = test_signals::white_noise(n, 0.3f, 3);
    for (const Rates& r : rates) {
      // For a target of 0 Hz this is empty, and the stream must write nothing either.
      const std::vector<float> whole = resample_linear(input, r.from, r.to);
      for (const auto& pattern : patterns) {
        EXPECT_EQ(streamed(input, r.from, r.to, pattern), whole)
            << r.from << " -> " << r.to << ", n " << n << ", first piece " << pattern.front();
      }
    }
  }
}

TEST(LinearResampler, WritesEachSampleOnceItsNeighboursHaveArrived) {
  LinearResampler up(16000, 48000);
  std::vector<float> out;
  up.push(std::vector<float>{0.0f}, out);
  EXPECT_TRUE(out.empty()) << "the right-hand neighbour is still to come";
  up.push(std::vector<float>{3.0f}, out);
  // Between 0 and 3 the outputs at 0, 1/3 and 2/3 are 0, 1 and 2. The sample 3 itself waits, as
  // its own right-hand neighbour is unknown.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 2.0f}));
  up.finish(out);
  // With no more input to come, the last value fills the remaining places, up to 3 outputs per
  // input sample.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 3.0f, 3.0f}));
  up.push(std::vector<float>{6.0f}, out);
  EXPECT_EQ(out.size(), 6u) << "nothing is taken after the end";
}

TEST(ResampleTo16k, LengthFollowsTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    std::size_t expected;
  };
  // The length is n × 16000 / rate rounded up: 100 samples at 44.1 kHz give 36.3, so 37. One
  // sample therefore always yields at least one.
  const Case cases[] = {
      {8000, 5, 10},      {8000, 1, 2},        {48000, 1, 1},       {48000, 2, 1}, {48000, 3, 1},
      {48000, 4, 2},      {48000, 3000, 1000}, {48000, 3001, 1001}, {44100, 1, 1}, {44100, 100, 37},
      {44100, 1000, 363}, {22050, 1000, 726},  {16000, 123, 123},   {11025, 4, 6},
  };
  for (const Case& c : cases) {
    const std::vector<float> input = test_signals::white_noise(c.n, 0.1f, 1);
    EXPECT_EQ(resample_to_16k(input, c.rate).size(), c.expected) << "rate " << c.rate << " n " << c.n;
  }
}

TEST(ResampleTo16k, EmptyInputGivesEmptyOutput) {
  for (std::uint32_t rate : {8000u, 16000u, 48000u}) {
    EXPECT_TRUE(resample_to_16k({}, rate).empty()) << rate;
  }
}

TEST(ResampleTo16k, SixteenKilohertzIsAnIdenticalCopy) {
  const std::vector<float> input = test_signals::white_noise(500, 0.4f, 9);
  // Equal rates must skip both the filter and the interpolation, or rounding would alter samples.
  EXPECT_EQ(resample_to_16k(input, 16000), input);
}

TEST(ResampleTo16k, LowRatesAreOnlyInterpolated) {
  // Going up in rate cannot fold anything down, so no low-pass runs and the result equals plain
  // interpolation.
  const std::vector<float> input = test_signals::white_noise(400, 0.4f, 11);
  EXPECT_EQ(resample_to_16k(input, 8000), resample_linear(input, 8000, 16000));
  EXPECT_EQ(resample_to_16k(input, 12000), resample_linear(input, 12000, 16000));
}

// Aliasing is what the low-pass is there for: a 12 kHz tone at 48 kHz would fold to 4 kHz.
TEST(ResampleTo16k, HighRatesAreLowPassedBeforeDecimation) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    double frequency;
    double min_rms;
    double max_rms;
  };
  // RMS of a sine with amplitude 1, the yardstick for the limits below.
  const double tone_rms = std::numbers::sqrt2 / 2;
  const Case cases[] = {
      {"1 kHz passes at 48 kHz", 48000, 1000, 0.97 * tone_rms, 1.01 * tone_rms},
      {"12 kHz is removed at 48 kHz", 48000, 12000, 0.0, 0.1 * tone_rms},
      {"1 kHz passes at 44.1 kHz", 44100, 1000, 0.97 * tone_rms, 1.01 * tone_rms},
      {"14 kHz is removed at 44.1 kHz", 44100, 14000, 0.0, 0.1 * tone_rms},
  };
  for (const Case& c : cases) {
    // As many samples as the rate, so each tone lasts one second.
    const std::vector<float> tone = test_signals::sine(c.frequency, c.rate, c.rate, 1.0f);
    const std::vector<float> out = resample_to_16k(tone, c.rate);
    // The second half alone is measured, after the low-pass has settled.
    const double settled = test_signals::rms(std::span<const float>(out).subspan(out.size() / 2));
    EXPECT_GE(settled, c.min_rms) << c.name;
    EXPECT_LE(settled, c.max_rms) << c.name;
  }
  // The same 12 kHz tone without the filter keeps most of its energy, so the check above is
  // the filter's doing.
  const std::vector<float> tone = test_signals::sine(12000, 48000, 48000, 1.0f);
  // At 48 kHz this tone has four samples per period. Taking every third one visits phases 0, 3, 2,
  // 1, so the folded tone keeps its full swing.
  EXPECT_GT(test_signals::rms(resample_linear(tone, 48000, 16000)), 0.5 * tone_rms);
}

}  // namespace
}  // namespace hesk::core
