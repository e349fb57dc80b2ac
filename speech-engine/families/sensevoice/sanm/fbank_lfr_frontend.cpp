/*
 * Turns PCM samples into rows of stacked log-mel frames, with an optional CMVN per column. The
 * constructor derives the FFT size, filter weights and window from the configuration, and leaves
 * them empty when a basic size is out of range. compute_fbank asks usable() first, then has
 * frame_log_mels fill one buffer with each frame's energies, and last copies neighbouring frames
 * side by side into the output rows. The front end is only read here; the scratch vectors belong
 * to the call.
 */
#include "speech-engine/families/sensevoice/sanm/fbank_lfr_frontend.h"

#include "speech-engine/core/features/fft.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace transcribe::sensevoice {
namespace {

constexpr float kPreEmphasis = 0.97f;
// Takes float samples in [-1, 1) to the 16-bit integer range, which raises a log energy above the
// floor by 2 ln 32768, about 20.79.
constexpr float kUpscale = 32768.0f;
constexpr double kMelLowHz = 20.0;
// Bounds the FFT a file can ask for: a window beyond it is no audio front end this family knows.
constexpr std::int32_t kMaxWinLength = 1 << 20;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz_of_mel(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// 400 gives 512, 512 stays 512 and 1 gives 1. The second loop condition ends the doubling at the
// cap, so n cannot overflow.
std::int32_t fft_size_for(std::int32_t win_length) {
  std::int32_t n = 1;
  while (n < win_length && n < kMaxWinLength) n *= 2;
  return n;
}

std::vector<float> hamming(std::int32_t n) {
  if (n < 1) return {};
  // The formula below divides by n - 1, so a single point needs its own answer.
  if (n == 1) return {1.0f};
  std::vector<float> w(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    w[static_cast<std::size_t>(i)] =
        static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / static_cast<double>(n - 1)));
  }
  return w;
}

// The log mel energies of the frame that starts at `start`.
void frame_log_mels(const FbankLfrFrontend& f, const float* start, float scale, std::vector<float>& x,
                    std::vector<double>& spectrum, std::vector<float>& power, float* mels) {
  const std::size_t win = static_cast<std::size_t>(f.win_length);
  double sum = 0.0;
  for (std::size_t i = 0; i < win; ++i) {
    x[i] = start[i] * scale;
    sum += x[i];
  }
  const float mean = static_cast<float>(sum / static_cast<double>(win));
  for (std::size_t i = 0; i < win; ++i) x[i] -= mean;
  // Runs from the end so that x[i - 1] still holds its value from before the emphasis. With one
  // sample the loop is skipped, and stopping at 1 keeps the unsigned index from wrapping.
  for (std::size_t i = win - 1; i >= 1; --i) x[i] -= kPreEmphasis * x[i - 1];
  // The first sample has no predecessor and stands in for its own: x[0] - 0.97 x[0].
  x[0] *= 1.0f - kPreEmphasis;
  for (std::size_t i = 0; i < win; ++i) x[i] *= f.window[i];

  // The FFT overwrites this buffer in place, so the previous frame's output must go. The zeros
  // also serve as the imaginary parts and as the padding from win_length up to n_fft.
  std::fill(spectrum.begin(), spectrum.end(), 0.0);
  for (std::size_t i = 0; i < win; ++i) spectrum[2 * i] = x[i];
  transcribe_fft(spectrum.data(), f.n_fft);
  const std::size_t n_bins = power.size();
  for (std::size_t k = 0; k < n_bins; ++k) {
    const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
    power[k] = static_cast<float>(re * re + im * im);
  }
  for (std::int32_t m = 0; m < f.num_mels; ++m) {
    const float* weights = f.mel_bank.data() + static_cast<std::size_t>(m) * n_bins;
    float e = 0.0f;
    for (std::size_t k = 0; k < n_bins; ++k) e += power[k] * weights[k];
    // The floor keeps silence, or a filter that covers no bin, at ln(FLT_EPSILON), about -15.94,
    // instead of minus infinity.
    mels[m] = std::log(std::max(e, FLT_EPSILON));
  }
}

}  // namespace

FbankLfrFrontend::FbankLfrFrontend(FbankLfrConfig config)
    : num_mels(config.num_mels),
      sample_rate(config.sample_rate),
      win_length(config.win_length),
      hop_length(config.hop_length),
      lfr_m(config.lfr_m),
      lfr_n(config.lfr_n),
      feature_dim(config.feature_dim),
      upscale_samples(config.upscale_samples),
      apply_cmvn(config.apply_cmvn),
      cmvn_shift(std::move(config.cmvn_shift)),
      cmvn_scale(std::move(config.cmvn_scale)) {
  // Returning here leaves n_fft at 0, which usable() reports as false.
  if (win_length < 1 || win_length > kMaxWinLength || num_mels < 1 || sample_rate < 1) return;
  n_fft = fft_size_for(win_length);
  mel_bank = mel_filterbank(sample_rate, n_fft, num_mels, static_cast<float>(kMelLowHz), 0.0f);
  window = hamming(win_length);
}

bool FbankLfrFrontend::usable() const {
  const auto dim = static_cast<std::size_t>(feature_dim);
  // The product is taken in 64 bits so that it cannot overflow; 80 mels x 7 frames needs a
  // feature_dim of 560. It also rules out a negative feature_dim before dim is compared.
  return n_fft > 0 && hop_length > 0 && lfr_m > 0 && lfr_n > 0 && num_mels > 0 &&
         static_cast<std::int64_t>(feature_dim) == static_cast<std::int64_t>(num_mels) * lfr_m &&
         window.size() == static_cast<std::size_t>(win_length) &&
         mel_bank.size() == static_cast<std::size_t>(num_mels) * static_cast<std::size_t>(n_fft / 2 + 1) &&
         (!apply_cmvn || (cmvn_shift.size() == dim && cmvn_scale.size() == dim));
}

int compute_fbank(const FbankLfrFrontend& f, const float* pcm, std::uint64_t n_samples, std::vector<float>& out) {
  out.clear();
  // The length test must come before the subtraction below, which is unsigned and would wrap.
  if (pcm == nullptr || !f.usable() || n_samples < static_cast<std::uint64_t>(f.win_length)) return 0;
  // Counts whole windows only: 16000 samples with a window of 400 and a hop of 160 give 15600 /
  // 160 + 1 = 98 frames.
  const std::uint64_t frames = (n_samples - static_cast<std::uint64_t>(f.win_length)) / f.hop_length + 1;
  // There are never more rows than frames, so this bound also lets the row count fit the int
  // result.
  if (frames > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  const std::int64_t n_frames = static_cast<std::int64_t>(frames);
  const std::size_t mels = static_cast<std::size_t>(f.num_mels);

  std::vector<float> fbank(static_cast<std::size_t>(n_frames) * mels);
  std::vector<float> x(static_cast<std::size_t>(f.win_length));
  std::vector<double> spectrum(2 * static_cast<std::size_t>(f.n_fft));
  std::vector<float> power(static_cast<std::size_t>(f.n_fft / 2 + 1));
  const float scale = f.upscale_samples ? kUpscale : 1.0f;
  for (std::int64_t t = 0; t < n_frames; ++t) {
    frame_log_mels(f, pcm + static_cast<std::size_t>(t) * static_cast<std::size_t>(f.hop_length), scale, x, spectrum,
                   power, fbank.data() + static_cast<std::size_t>(t) * mels);
  }

  const std::int64_t pad = (f.lfr_m - 1) / 2;
  // Rounds up so that the last frames still get a row: 98 frames at a hop of 6 give 103 / 6 = 17
  // rows.
  const std::int64_t n_rows = (n_frames + f.lfr_n - 1) / f.lfr_n;
  const std::size_t dim = static_cast<std::size_t>(f.feature_dim);
  out.assign(static_cast<std::size_t>(n_rows) * dim, 0.0f);
  for (std::int64_t r = 0; r < n_rows; ++r) {
    float* row = out.data() + static_cast<std::size_t>(r) * dim;
    for (std::int64_t j = 0; j < f.lfr_m; ++j) {
      // Repeats the first or last frame where a row reaches past the ends. With 98 frames, lfr_m 7
      // and lfr_n 6, pad is 3: row 0 takes frames 0 0 0 0 1 2 3 and row 16 takes 93 94 95 96 97 97
      // 97.
      const std::int64_t s = std::clamp<std::int64_t>(r * f.lfr_n + j - pad, 0, n_frames - 1);
      std::copy_n(fbank.data() + static_cast<std::size_t>(s) * mels, mels, row + static_cast<std::size_t>(j) * mels);
    }
    if (f.apply_cmvn) {
      for (std::size_t k = 0; k < dim; ++k) row[k] = (row[k] + f.cmvn_shift[k]) * f.cmvn_scale[k];
    }
  }
  return static_cast<int>(n_rows);
}

std::vector<float> mel_filterbank(std::int32_t sample_rate, std::int32_t n_fft, std::int32_t num_mels, float low_hz,
                                  float high_hz) {
  if (sample_rate < 1 || n_fft < 1 || num_mels < 1) return {};
  const double high = high_hz <= 0.0f ? sample_rate * 0.5 : static_cast<double>(high_hz);
  const double mel_low = mel(low_hz);
  // Neighbouring filters share corners, so num_mels triangles need num_mels + 2 corners and thus
  // num_mels + 1 equal steps.
  const double delta = (mel(high) - mel_low) / (num_mels + 1);
  const std::size_t n_bins = static_cast<std::size_t>(n_fft / 2 + 1);
  std::vector<float> bank(static_cast<std::size_t>(num_mels) * n_bins, 0.0f);
  for (std::int32_t m = 0; m < num_mels; ++m) {
    const double left = hz_of_mel(mel_low + m * delta);
    const double centre = hz_of_mel(mel_low + (m + 1) * delta);
    const double right = hz_of_mel(mel_low + (m + 2) * delta);
    for (std::size_t k = 0; k < n_bins; ++k) {
      const double hz = static_cast<double>(k) * sample_rate / n_fft;
      // A narrow filter may lie wholly between two bins; its row then stays all zero.
      if (hz <= left || hz >= right) continue;
      const double w = hz <= centre ? (hz - left) / (centre - left) : (right - hz) / (right - centre);
      bank[static_cast<std::size_t>(m) * n_bins + k] = static_cast<float>(std::max(0.0, w));
    }
  }
  return bank;
}

}  // namespace transcribe::sensevoice
