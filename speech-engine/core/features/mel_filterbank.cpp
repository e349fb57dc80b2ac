/*
 * Builds triangular mel filters as a dense matrix of weights. Band edges are spaced evenly in mel
 * and converted back to Hz, and each FFT bin is weighted by where its frequency falls among three
 * neighbouring edges. The arithmetic is in double; the finished weight is narrowed to float.
 */
#include "speech-engine/core/features/mel_filterbank.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

namespace {

// The Slaney scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
constexpr double kHzPerMel = 66.66666666666667;
constexpr double kMelAt1kHz = 14.999999999999998;  // 1000 / kHzPerMel in double precision
// Puts 6400 Hz 27 mels above 1000 Hz, at mel 42.
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) { return f < 1000.0 ? f / kHzPerMel : kMelAt1kHz + std::log(f / 1000.0) / kLogStep; }

double mel_to_hz(double m) { return m < kMelAt1kHz ? kHzPerMel * m : 1000.0 * std::exp((m - kMelAt1kHz) * kLogStep); }

}  // namespace

void transcribe_mel_filterbank(std::int32_t sample_rate, std::int32_t n_fft, std::int32_t n_mels, double f_min,
                               double f_max, std::vector<float>& out) {
  out.clear();
  if (n_fft < 1 || n_mels < 1) return;
  const std::size_t n_freq = static_cast<std::size_t>(n_fft / 2 + 1);
  const std::size_t bands = static_cast<std::size_t>(n_mels);
  std::vector<double> bin_hz(n_freq);
  for (std::size_t k = 0; k < n_freq; ++k) {
    bin_hz[k] = static_cast<double>(k) * sample_rate / n_fft;
  }
  const double mel_low = hz_to_mel(f_min);
  const double mel_high = hz_to_mel(f_max);
  // Two more edges than bands: band j rises from edge j to j + 1 and falls to zero at j + 2, so
  // neighbours overlap.
  std::vector<double> hz(bands + 2);
  for (std::size_t i = 0; i < hz.size(); ++i) {
    hz[i] = mel_to_hz(mel_low + static_cast<double>(i) * (mel_high - mel_low) / static_cast<double>(bands + 1));
  }
  out.assign(bands * n_freq, 0.0f);
  for (std::size_t j = 0; j < bands; ++j) {
    // Both widths are divisors below, so callers must pass f_max above f_min.
    const double rise = hz[j + 1] - hz[j];
    const double fall = hz[j + 2] - hz[j + 1];
    // The peak height that gives the triangle an area of 1: a band 200 Hz wide peaks at 0.01.
    const double area = 2.0 / (hz[j + 2] - hz[j]);
    for (std::size_t k = 0; k < n_freq; ++k) {
      const double lower = (bin_hz[k] - hz[j]) / rise;
      const double upper = (hz[j + 2] - bin_hz[k]) / fall;
      // Outside the triangle one of the slopes is negative, and the max turns that into 0.
      out[j * n_freq + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * area);
    }
  }
}

}  // namespace transcribe
