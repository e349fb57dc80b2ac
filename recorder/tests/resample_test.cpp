/*
 * Checks that converting captured audio to 16 kHz gives exact, fixed results. One table compares
 * small inputs bit for bit with literal outputs and a second checks only the output length. The
 * block test then feeds the same samples piece by piece and demands the bits of the whole-take
 * result, so the tables tie both paths to known numbers. A rate of 0 must come back as an error.
 */
#include "recorder/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hesk::recorder {
namespace {

// The bit patterns, so that equality is exact (and -0.0 differs from 0.0).
std::vector<std::uint32_t> bits(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float x : samples) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(ResampleCaptureTo16k, Cases) {
  struct Case {
    const char* name;
    std::vector<float> input;
    std::uint32_t rate;
    std::vector<float> expected;
  };
  // Each output advances the read position by rate / 16000 input samples. At 24 kHz that is 1.5,
  // so the second output lies halfway between 2 and 4 and is 3. At 8 kHz it is 0.5, and the fourth
  // output, at position 1.5, has no right-hand neighbour and holds the last value, 1.
  const Case cases[] = {
      {"16 kHz is copied", {0.1f, -0.7f, 1e-30f, -0.0f}, 16000, {0.1f, -0.7f, 1e-30f, -0.0f}},
      {"empty at 16 kHz", {}, 16000, {}},
      {"empty at 48 kHz", {}, 48000, {}},
      {"48 kHz takes every third sample", {0, 3, 6, 9, 12, 15}, 48000, {0, 9}},
      {"8 kHz interpolates and holds the last value", {0, 1}, 8000, {0, 0.5f, 1, 1}},
      {"one sample at 44.1 kHz", {0.25f}, 44100, {0.25f}},
      {"32 kHz takes every second sample", {1, 2, 3, 4, 5}, 32000, {1, 3, 5}},
      {"24 kHz interpolates halfway", {0, 2, 4, 6}, 24000, {0, 3, 6}},
      {"12 kHz upsamples by four thirds", {0, 3, 6}, 12000, {0, 2.25f, 4.5f, 6}},
  };
  for (const Case& c : cases) {
    auto out = resample_capture_to_16k(c.input, c.rate);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    // Bit for bit: the method is fixed, so are its results.
    EXPECT_EQ(bits(*out), bits(c.expected)) << c.name;
  }
}

TEST(ResampleCaptureTo16k, OutputLengthIsTheCeiling) {
  struct Case {
    std::size_t input;
    std::uint32_t rate;
    std::size_t output;
  };
  // The length is input * 16000 / rate, rounded up: 441 at 44100 gives exactly 160, while 442
  // gives 160.4 and so 161.
  const Case cases[] = {
      {48000, 48000, 16000}, {441, 44100, 160}, {442, 44100, 161}, {1, 96000, 1}, {3, 8000, 6},
  };
  for (const Case& c : cases) {
    auto out = resample_capture_to_16k(std::vector<float>(c.input, 0.5f), c.rate);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.output) << c.input << " samples at " << c.rate << " Hz";
  }
}

TEST(CaptureResampler, BlocksGiveWhatTheWholeTakeGives) {
  // Device rates with whole, fractional and upward steps, and block sizes of one sample, of a
  // 10 ms block at the rate, and odd ones.
  const std::uint32_t rates[] = {48000, 44100, 32000, 22050, 16000, 8000};
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {2}, {441}, {480}, {479, 1, 997}};
  std::vector<float> take(9001);
  // The remainder runs from 0 to 2000, so samples span -1.0 to 1.0 and neighbours always differ,
  // which makes a read from the wrong index show.
  for (std::size_t i = 0; i < take.size(); ++i) take[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
  for (std::size_t n : {1u, 2u, 3u, 9001u}) {
    const std::vector<float> input(take.begin(), take.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::uint32_t rate : rates) {
      auto whole = resample_capture_to_16k(input, rate);
      ASSERT_TRUE(whole.has_value());
      for (const auto& pattern : patterns) {
        CaptureResampler resampler(rate);
        std::vector<float> out;
        std::size_t at = 0;
        for (std::size_t i = 0; at < n; ++i) {
          // The pattern repeats until the take is used up, and the last block is cut to what is
          // left.
          const std::size_t size = std::min(pattern[i % pattern.size()], n - at);
          resampler.push(std::span<const float>(input).subspan(at, size), out);
          at += size;
        }
        // Must follow the last push: only then is it known that no further sample comes and that
        // the final value has to be held.
        resampler.finish(out);
        EXPECT_EQ(bits(out), bits(*whole)) << n << " samples at " << rate << " Hz, first block " << pattern.front();
      }
    }
  }
}

TEST(ResampleCaptureTo16k, ZeroHzIsRefused) {
  auto out = resample_capture_to_16k(std::vector<float>{1, 2, 3}, 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "cannot resample audio captured at 0 Hz");
}

}  // namespace
}  // namespace hesk::recorder
