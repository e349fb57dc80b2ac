// The front end against a double-precision loop of its definition, the FFT against a plain DFT,
// and the frame count and refusals at the edges.
#include "speech-engine/families/gigaam/gigaam_frontend.h"
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace gigaam_test {
namespace {

using transcribe::gigaam::compute_log_mel;
using transcribe::gigaam::GigaamFrontend;

// The filterbank is random instead of mel-shaped, since both sides of the comparison use the same
// weights.
GigaamFrontend frontend(std::int32_t n_fft, std::int32_t win, std::int32_t hop, std::int32_t mels) {
  GigaamFrontend f;
  f.n_fft = n_fft;
  f.win_length = win;
  f.hop_length = hop;
  f.num_mels = mels;
  // A real signal's spectrum is symmetric, so n_fft / 2 + 1 bins carry it all: 257 for 512, and 23
  // for the odd length 45.
  f.n_freq = n_fft / 2 + 1;
  f.window.resize(static_cast<std::size_t>(win));
  for (std::int32_t j = 0; j < win; ++j) {
    // A periodic Hann window: the divisor is win, not win - 1. For win = 400 the peak of 1 is at j
    // = 200, and the last sample is small but not zero.
    f.window[static_cast<std::size_t>(j)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / win));
  }
  f.filterbank = test_whisper::random_values(static_cast<std::size_t>(f.n_freq * mels), 17, 0.5f);
  // A negative weight could pull a band's energy below the clamp, where both results would equal
  // the floor and hide a wrong spectrum.
  for (float& w : f.filterbank) w = std::abs(w);
  return f;
}

// The definition: frame, window, |DFT|^2, filterbank, clamped natural log; all in double.
std::vector<double> reference_log_mel(const GigaamFrontend& f, const std::vector<float>& pcm) {
  // Needs at least one window of samples. 300 samples with window 40 and hop 16 give 260 / 16 + 1
  // = 17 frames.
  const std::int32_t frames = (static_cast<std::int32_t>(pcm.size()) - f.win_length) / f.hop_length + 1;
  std::vector<double> out(static_cast<std::size_t>(f.num_mels * frames));
  for (std::int32_t t = 0; t < frames; ++t) {
    std::vector<double> power(static_cast<std::size_t>(f.n_freq));
    for (std::int32_t k = 0; k < f.n_freq; ++k) {
      std::complex<double> sum = 0.0;
      for (std::int32_t j = 0; j < f.win_length; ++j) {
        const double x = static_cast<double>(pcm[static_cast<std::size_t>(t * f.hop_length + j)]) * f.window[j];
        // The sum covers win_length samples while the angle uses n_fft, which equals padding the
        // windowed samples with zeros up to n_fft.
        sum += x * std::polar(1.0, -2.0 * std::numbers::pi * j * k / f.n_fft);
      }
      power[static_cast<std::size_t>(k)] = std::norm(sum);
    }
    for (std::int32_t m = 0; m < f.num_mels; ++m) {
      double e = 0.0;
      for (std::int32_t k = 0; k < f.n_freq; ++k)
        e += f.filterbank[static_cast<std::size_t>(m * f.n_freq + k)] * power[k];
      // The output is band-major: all frames of band 0 come first, then those of band 1.
      out[static_cast<std::size_t>(m * frames + t)] = std::log(std::clamp(e, 1e-9, 1e9));
    }
  }
  return out;
}

TEST(GigaamFrontend, MatchesTheDoublePrecisionDefinition) {
  struct Case {
    const char* name;
    std::int32_t n_fft, win, hop, mels, samples;
  };
  const Case cases[] = {
      {"usual sizes", 512, 400, 160, 16, 4000},
      {"window shorter than the frame, one frame", 512, 300, 160, 8, 512},
      {"odd fft length", 45, 40, 16, 4, 300},
      {"fft with an odd factor", 400, 400, 160, 8, 2000},
  };
  for (const Case& c : cases) {
    const GigaamFrontend f = frontend(c.n_fft, c.win, c.hop, c.mels);
    const std::vector<float> pcm = test_audio(c.samples, 5);
    std::vector<float> out;
    std::int32_t frames = 0;
    ASSERT_EQ(compute_log_mel(f, pcm.data(), c.samples, out, frames), TRANSCRIBE_OK) << c.name;
    const std::vector<double> expected = reference_log_mel(f, pcm);
    ASSERT_EQ(out.size(), expected.size()) << c.name;
    EXPECT_EQ(frames, (c.samples - c.win) / c.hop + 1) << c.name;
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - expected[i]));
    // The error is measured on logarithms, so 2e-3 allows a relative energy error of about 0.2
    // percent.
    EXPECT_LT(worst, 2e-3) << c.name;
  }
}

TEST(GigaamFrontend, FrameCountsAndRefusals) {
  struct Case {
    const char* name;
    std::int32_t samples;
    transcribe_status status;
    std::int32_t frames;
  };
  // The window length, not the longer FFT length, decides the count: 16000 samples give 15600 /
  // 160 + 1 = 98 frames, and 400 are enough for one.
  const Case cases[] = {
      {"one second", 16000, TRANSCRIBE_OK, 98},
      {"exactly one window", 400, TRANSCRIBE_OK, 1},
      {"one sample short of a window", 399, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"a trailing part of a hop is unused", 400 + 159, TRANSCRIBE_OK, 1},
  };
  const GigaamFrontend f = frontend(512, 400, 160, 4);
  for (const Case& c : cases) {
    const std::vector<float> pcm = test_audio(c.samples);
    std::vector<float> out;
    std::int32_t frames = 0;
    EXPECT_EQ(compute_log_mel(f, pcm.data(), c.samples, out, frames), c.status) << c.name;
    EXPECT_EQ(frames, c.frames) << c.name;
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(out.size(), static_cast<std::size_t>(4 * c.frames)) << c.name;
    }
  }
  std::vector<float> out;
  std::int32_t frames = 0;
  EXPECT_EQ(compute_log_mel(f, nullptr, 1000, out, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Sizes that describe no frame are refused instead of dividing by zero or writing past it.
  GigaamFrontend no_hop = f;
  no_hop.hop_length = 0;
  GigaamFrontend wide = f;
  wide.win_length = 600;
  // The window is enlarged to match win_length, so the refusal has to come from 600 exceeding the
  // FFT length of 512.
  wide.window.resize(600, 1.0f);
  // 2000 samples are more than either window, so neither refusal can be due to short input.
  const std::vector<float> pcm = test_audio(2000);
  for (const GigaamFrontend* bad : {&no_hop, &wide}) {
    EXPECT_EQ(compute_log_mel(*bad, pcm.data(), 2000, out, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

TEST(GigaamFrontend, SilenceGivesTheLogFloorEverywhere) {
  const GigaamFrontend f = frontend(512, 400, 160, 4);
  const std::vector<float> silence(1600, 0.0f);
  std::vector<float> out;
  std::int32_t frames = 0;
  ASSERT_EQ(compute_log_mel(f, silence.data(), 1600, out, frames), TRANSCRIBE_OK);
  // Zero energy is raised to 1e-9 before the logarithm, giving about -20.72 instead of minus
  // infinity.
  for (const float v : out) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
}

TEST(GigaamFrontend, FftMatchesAPlainDft) {
  // The lengths cover the trivial transform, powers of two, odd lengths and mixtures such as 400 =
  // 16 x 25.
  for (const std::int32_t n : {1, 2, 3, 8, 12, 25, 400, 512}) {
    std::vector<float> input = test_whisper::random_values(static_cast<std::size_t>(2 * n), 9, 1.0f);
    // fft takes a mutable input pointer, so the signal is saved first for the plain DFT.
    const std::vector<float> original(input.begin(), input.begin() + n);
    // Both buffers are longer than the transform: 2n input and 4n output elements, of which the
    // first n are the signal and the first n the result compared below.
    std::vector<std::complex<float>> output(static_cast<std::size_t>(4 * n));
    transcribe::gigaam::fft(input.data(), n, output.data());
    double worst = 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      std::complex<double> sum = 0.0;
      for (std::int32_t j = 0; j < n; ++j) {
        sum += static_cast<double>(original[static_cast<std::size_t>(j)]) *
               std::polar(1.0, -2.0 * std::numbers::pi * j * k / n);
      }
      worst = std::max(worst, std::abs(std::complex<double>(output[static_cast<std::size_t>(k)]) - sum));
    }
    // The limit grows with the square root of n, as the size of the sums does for random input:
    // 0.001 for n = 1 and 0.02 for n = 400.
    EXPECT_LT(worst, 1e-3 * std::sqrt(static_cast<double>(n))) << "n = " << n;
  }
}

}  // namespace
}  // namespace gigaam_test
