/*
 * Cuts the samples into windows one hop apart, takes the power spectrum of each through fft, and
 * weighs it into mel bands whose clamped logarithms fill the output. compute_log_mel allocates the
 * work buffers once and reuses them for every frame. fft allocates nothing and recurses into the
 * space behind the values it was given, so the buffers must be larger than the transform itself.
 */
#include "speech-engine/families/gigaam/gigaam_frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transcribe::gigaam {
namespace {

// Keeps the logarithm finite: a silent frame has energy 0 and comes out as ln(1e-9), about -20.7,
// not minus infinity.
constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

bool describes_a_frame(const GigaamFrontend& f) {
  return f.n_fft >= 1 && f.hop_length >= 1 && f.win_length >= 1 && f.win_length <= f.n_fft &&
         f.n_freq == f.n_fft / 2 + 1 && f.num_mels >= 1 && f.window.size() == static_cast<std::size_t>(f.win_length) &&
         f.filterbank.size() == static_cast<std::size_t>(f.n_freq) * static_cast<std::size_t>(f.num_mels);
}

}  // namespace

// Splits into even and odd samples while n is even and does a direct quadratic sum once it is odd:
// 400 goes 200, 100, 50, 25, and the 25-point parts are summed directly.
void fft(float* input, std::int32_t n, std::complex<float>* output) {
  if (n == 1) {
    output[0] = {input[0], 0.0f};
    return;
  }
  if (n % 2 != 0) {
    for (std::int32_t k = 0; k < n; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (std::int32_t j = 0; j < n; ++j) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) * static_cast<double>(k) / n;
        re += input[j] * std::cos(angle);
        im += input[j] * std::sin(angle);
      }
      output[k] = {static_cast<float>(re), static_cast<float>(im)};
    }
    return;
  }
  const std::int32_t half = n / 2;
  float* scratch = input + n;
  // The even half must be transformed first, because its recursion uses the space from `odd`
  // onwards as scratch. The odd half then works wholly behind the finished even result.
  std::complex<float>* even = output + n;
  std::complex<float>* odd = even + half;
  for (std::int32_t i = 0; i < half; ++i) scratch[i] = input[2 * i];
  fft(scratch, half, even);
  for (std::int32_t i = 0; i < half; ++i) scratch[i] = input[2 * i + 1];
  fft(scratch, half, odd);
  for (std::int32_t k = 0; k < half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / n;
    const std::complex<float> w(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    const std::complex<float> turned = w * odd[k];
    output[k] = even[k] + turned;
    output[k + half] = even[k] - turned;
  }
}

transcribe_status compute_log_mel(const GigaamFrontend& frontend, const float* samples, std::int32_t n_samples,
                                  std::vector<float>& out, std::int32_t& n_frames) {
  const GigaamFrontend& f = frontend;
  if (samples == nullptr || !describes_a_frame(f) || n_samples < f.win_length) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Only whole windows count: 16000 samples with window 400 and hop 160 give 15600 / 160 + 1 = 98
  // frames, and the last 80 samples go unused.
  const std::int32_t frames = (n_samples - f.win_length) / f.hop_length + 1;
  if (frames < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::size_t n_fft = static_cast<std::size_t>(f.n_fft);
  std::vector<float> frame(2 * n_fft);
  std::vector<std::complex<float>> spectrum(4 * n_fft);
  std::vector<float> power(static_cast<std::size_t>(f.n_freq));
  out.assign(static_cast<std::size_t>(f.num_mels) * static_cast<std::size_t>(frames), 0.0f);
  for (std::int32_t t = 0; t < frames; ++t) {
    // A window shorter than n_fft leaves zeros behind it, up to n_fft.
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n_fft), 0.0f);
    const float* at = samples + static_cast<std::size_t>(t) * static_cast<std::size_t>(f.hop_length);
    for (std::int32_t j = 0; j < f.win_length; ++j) frame[static_cast<std::size_t>(j)] = at[j] * f.window[j];
    fft(frame.data(), f.n_fft, spectrum.data());
    // std::norm is the squared magnitude, so this is power without a square root.
    for (std::int32_t k = 0; k < f.n_freq; ++k) power[k] = std::norm(spectrum[k]);
    for (std::int32_t m = 0; m < f.num_mels; ++m) {
      const float* weights = f.filterbank.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(f.n_freq);
      float energy = 0.0f;
      for (std::int32_t k = 0; k < f.n_freq; ++k) energy += weights[k] * power[k];
      out[static_cast<std::size_t>(m) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)] =
          std::log(std::min(std::max(energy, kLogFloor), kLogCeiling));
    }
  }
  n_frames = frames;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
