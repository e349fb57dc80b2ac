/*
 * Computes the log-mel features step by step in double precision, favouring directness over speed.
 * reference_features picks the frame count, pre-emphasises and pads the signal, windows each
 * frame, and passes it through reference_power_spectrum and a dense filterbank to a band-major log
 * matrix. The normalisation mode then decides how that matrix is scaled and what becomes of its
 * last frame. The filterbank is the one in the config or, when that is empty, the result of
 * reference_filterbank. test_signal supplies repeatable input.
 */
#include "speech-engine/core/features/tests/mel_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

namespace transcribe::testing {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Linear up to 1000 Hz at 200/3 Hz per mel, then logarithmic with 27 mel per factor of 6.4. The
// pieces meet at 15 mel; 6400 Hz gives 15 + 27 = 42.
double slaney_mel(double hz) {
  const double linear_top = 1000.0;
  const double hz_per_mel = 200.0 / 3.0;
  if (hz < linear_top) return hz / hz_per_mel;
  return linear_top / hz_per_mel + 27.0 * std::log(hz / linear_top) / std::log(6.4);
}

// Inverse of slaney_mel, so the split sits at 15 mel: 42 mel gives 1000 * 6.4 = 6400 Hz. Change
// the constants of both together.
double slaney_hz(double mel) {
  const double hz_per_mel = 200.0 / 3.0;
  const double linear_top_mel = 1000.0 / hz_per_mel;
  if (mel < linear_top_mel) return mel * hz_per_mel;
  return 1000.0 * std::pow(6.4, (mel - linear_top_mel) / 27.0);
}

}  // namespace

std::vector<double> reference_power_spectrum(const std::vector<double>& frame) {
  const std::size_t n = frame.size();
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, where sine and cosine lose no
      // precision to a large argument.
      const double angle = kTwoPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      re += frame[t] * std::cos(angle);
      im -= frame[t] * std::sin(angle);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

std::vector<double> reference_filterbank(int sample_rate, int n_fft, int n_mels, double f_min, double f_max) {
  const int n_freq = n_fft / 2 + 1;
  std::vector<double> corners(static_cast<std::size_t>(n_mels + 2));
  const double low = slaney_mel(f_min);
  const double high = slaney_mel(f_max);
  // Corners are evenly spaced in mel, not in Hz. Band j uses corners j to j + 2, so neighbours
  // overlap by half and n_mels bands need n_mels + 2 corners. For 0 to 900 Hz and 23 bands the
  // step is 13.5 / 24 = 0.5625 mel, which puts corner 1 at 37.5 Hz.
  for (int i = 0; i < n_mels + 2; ++i) corners[i] = slaney_hz(low + (high - low) * i / (n_mels + 1));
  std::vector<double> bank(static_cast<std::size_t>(n_mels) * n_freq, 0.0);
  for (int j = 0; j < n_mels; ++j) {
    const double left = corners[j];
    const double centre = corners[j + 1];
    const double right = corners[j + 2];
    for (int k = 0; k < n_freq; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      double weight = 0.0;
      // The centre belongs to the rising side, where it gets weight 1. If two corners coincide,
      // the matching condition holds for no frequency, so neither division sees a zero width.
      if (f > left && f <= centre) weight = (f - left) / (centre - left);
      if (f > centre && f < right) weight = (right - f) / (right - centre);
      // Each triangle encloses unit area.
      bank[static_cast<std::size_t>(j) * n_freq + k] = weight * 2.0 / (right - left);
    }
  }
  return bank;
}

std::optional<ReferenceFeatures> reference_features(const MelFrontendConfig& c, const std::vector<float>& samples) {
  const long long n = static_cast<long long>(samples.size());
  const int pad = c.n_fft / 2;
  const bool no_pad = c.pad_mode == "none";
  const bool constant = c.pad_mode == "constant";
  // Any mode other than "none" and "constant" is treated as reflection.
  const bool reflect = !no_pad && !constant;
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";

  long long frames = 0;
  if (no_pad) {
    // Without padding, frames must fit inside the signal: 1000 samples, window 400 and hop 160
    // give 600 / 160 + 1 = 4.
    frames = n < c.win_length ? 0 : (n - c.win_length) / c.hop_length + 1;
    if (frames < 1) return std::nullopt;
  } else {
    // With padding, 1000 samples and hop 160 give 6 + 1 = 7. Reflection also needs pad + 1
    // samples, because y[pad] is the first one copied.
    frames = n / c.hop_length + 1;
    if (frames < 2 || (reflect && n < pad + 1)) return std::nullopt;
  }
  // The log10 modes drop the last frame, so a single frame would leave nothing.
  if (log10_mode && frames < 2) return std::nullopt;

  std::vector<double> y(samples.begin(), samples.end());
  if (c.pre_emphasis != 0.0f) {
    // Reads the untouched samples, not y, so each difference uses the original predecessor. The
    // first sample has none and stays as it is.
    for (long long t = n - 1; t >= 1; --t) y[t] = samples[t] - static_cast<double>(c.pre_emphasis) * samples[t - 1];
  }
  std::vector<double> padded;
  if (no_pad) {
    padded = y;
    // The last frame is only sure to have win_length samples, while the loop below reads n_fft, so
    // the difference is filled with zeros.
    padded.resize(y.size() + static_cast<std::size_t>(c.n_fft - c.win_length), 0.0);
  } else {
    // The edge sample is not repeated: with pad 3 the signal is preceded by y[3], y[2], y[1], and
    // followed by y[n-2], y[n-3], y[n-4].
    for (int j = 0; j < pad; ++j) padded.push_back(reflect ? y[pad - j] : 0.0);
    padded.insert(padded.end(), y.begin(), y.end());
    for (int k = 0; k < pad; ++k) padded.push_back(reflect ? y[n - 2 - k] : 0.0);
  }
  // An odd frame length may reach one sample past the padding; it reads as silence.
  padded.resize(std::max<std::size_t>(padded.size(), (frames - 1) * c.hop_length + c.n_fft), 0.0);

  std::vector<double> window(static_cast<std::size_t>(c.n_fft), 0.0);
  if (!c.window_samples.empty()) {
    // A supplied window starts at the frame's first sample when there is no padding and is centred
    // otherwise. The computed window below is centred in both cases.
    const int offset = no_pad ? 0 : (c.n_fft - c.win_length) / 2;
    for (int i = 0; i < c.win_length && i < static_cast<int>(c.window_samples.size()); ++i) {
      window[offset + i] = c.window_samples[i];
    }
  } else {
    const int offset = (c.n_fft - c.win_length) / 2;
    // The periodic form divides by win_length, other names by win_length - 1, which brings the
    // last sample back to zero: 400 against 399 for a 400-point window.
    const double period = c.window == "hann_periodic" ? c.win_length : c.win_length - 1;
    for (int i = 0; i < c.win_length; ++i) window[offset + i] = 0.5 * (1.0 - std::cos(kTwoPi * i / period));
  }

  const int n_freq = c.n_fft / 2 + 1;
  std::vector<double> bank;
  if (!c.mel_filterbank.empty()) {
    // A supplied bank is band-major and must hold at least num_mels * n_freq weights; extra ones
    // are ignored.
    bank.assign(c.mel_filterbank.begin(), c.mel_filterbank.begin() + static_cast<long>(c.num_mels) * n_freq);
  } else {
    bank = reference_filterbank(c.sample_rate, c.n_fft, c.num_mels, c.f_min, c.f_max);
  }

  ReferenceFeatures out;
  out.n_mels = c.num_mels;
  std::vector<double> log_mel(static_cast<std::size_t>(c.num_mels * frames));
  for (long long i = 0; i < frames; ++i) {
    std::vector<double> frame(static_cast<std::size_t>(c.n_fft));
    for (int k = 0; k < c.n_fft; ++k) frame[k] = padded[i * c.hop_length + k] * window[k];
    const std::vector<double> power = reference_power_spectrum(frame);
    for (int j = 0; j < c.num_mels; ++j) {
      double s = 0.0;
      for (int k = 0; k < n_freq; ++k) s += bank[static_cast<std::size_t>(j) * n_freq + k] * power[k];
      double v = 0.0;
      // Each branch keeps the logarithm finite for silence: a floor of 1e-10 gives -10, the
      // configured clamp gives its own logarithm, and adding 2^-24 gives about -16.64.
      if (log10_mode) {
        v = std::log10(std::max(s, 1e-10));
      } else if (c.log_clamp_min > 0.0f) {
        v = std::log(std::max(s, static_cast<double>(c.log_clamp_min)));
      } else {
        v = std::log(s + std::ldexp(1.0, -24));
      }
      log_mel[j * frames + i] = v;
    }
  }

  if (log10_mode) {
    const long long kept = frames - 1;
    double top = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      // The maximum runs over all bands but only the kept frames, so the dropped frame cannot
      // shift the scale.
      top = -INFINITY;
      for (int j = 0; j < c.num_mels; ++j) {
        for (long long i = 0; i < kept; ++i) top = std::max(top, log_mel[j * frames + i]);
      }
    }
    out.n_frames = static_cast<int>(kept);
    for (int j = 0; j < c.num_mels; ++j) {
      for (long long i = 0; i < kept; ++i) {
        // Values more than 8 below top are raised to that floor before scaling. With top 0, a
        // value of 0 becomes 1 and -20 becomes (-8 + 4) / 4 = -1. The output is packed with kept
        // frames per band, while log_mel keeps a stride of frames.
        out.values.push_back((std::max(log_mel[j * frames + i], top - 8.0) + 4.0) / 4.0);
      }
    }
    return out;
  }
  out.n_frames = static_cast<int>(frames);
  if (c.normalize == "none") {
    if (!no_pad) {
      for (int j = 0; j < c.num_mels; ++j) {
        // Covers just the last frame, as frames is n / hop_length + 1 here. It is zeroed but still
        // counted in n_frames.
        for (long long i = n / c.hop_length; i < frames; ++i) log_mel[j * frames + i] = 0.0;
      }
    }
    out.values = log_mel;
    return out;
  }
  // Other modes normalise each band by its own mean and deviation. Constant padding leaves the
  // last frame out of the statistics and writes it as 0; at least two frames are assured there, so
  // counted is never zero.
  const long long counted = constant ? frames - 1 : frames;
  for (int j = 0; j < c.num_mels; ++j) {
    double mean = 0.0;
    for (long long i = 0; i < counted; ++i) mean += log_mel[j * frames + i];
    mean /= counted;
    double var = 0.0;
    for (long long i = 0; i < counted; ++i) var += std::pow(log_mel[j * frames + i] - mean, 2);
    var = counted > 1 ? var / (counted - 1) : 0.0;
    // The small addend avoids dividing by zero when a band is constant or has one counted frame.
    const double sd = std::sqrt(var) + 1e-5;
    for (long long i = 0; i < frames; ++i) {
      const double v = i < counted ? (log_mel[j * frames + i] - mean) / sd : 0.0;
      out.values.push_back(v);
    }
  }
  return out;
}

// The same seed repeats the signal within one build; the standard fixes the mt19937 sequence but
// not the algorithm of normal_distribution. Time is taken at 16000 samples per second.
std::vector<float> test_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<float> samples(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double s = static_cast<double>(t) / 16000.0;
    const double tones = 0.4 * std::sin(kTwoPi * 440.0 * s) + 0.2 * std::sin(kTwoPi * 2750.0 * s + 0.3);
    // The phase grows with s squared, so the pitch rises by 3000 Hz per second, from 100 Hz to
    // 3100 Hz after one second.
    const double chirp = 0.2 * std::sin(kTwoPi * (100.0 + 1500.0 * s) * s);
    samples[t] = static_cast<float>(tones + chirp + noise(random));
  }
  return samples;
}

}  // namespace transcribe::testing
