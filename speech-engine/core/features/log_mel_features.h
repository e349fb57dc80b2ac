#pragma once
// The log-mel front end: mono PCM in, a band-major matrix of log-mel features out. Every model
// family's differences (scaling, normalisation, padding, window, filterbank) are in the config.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

namespace detail {
struct MelFrontendPlan;
}

struct MelFrontendConfig {
  std::int32_t sample_rate = 16000;  // Hz; only places the built-in filterbank
  std::int32_t num_mels = 128;       // mel bands = rows of the output
  std::int32_t n_fft = 512;          // FFT length = frame length in samples
  std::int32_t win_length = 400;     // non-zero part of the analysis window, at most n_fft
  std::int32_t hop_length = 160;     // frame advance in samples, at least 1
  float pre_emphasis = 0.97f;        // 0 switches the filter off
  float f_min = 0.0f;                // filterbank range in Hz
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";       // "none", "constant", anything else = reflect
  std::string window = "hann_symmetric";  // "hann_periodic", anything else = symmetric Hann
  std::string normalize = "per_feature";  // "per_utterance", "global", "none", else per-feature
  float global_log_mel_max = 1.5f;        // the fixed maximum of "global"
  std::vector<float> mel_filterbank;      // num_mels rows of n_fft/2+1; empty = built-in Slaney
  float log_clamp_min = 0.0f;             // above 0: floor of the energies before the natural log
  std::vector<float> window_samples;      // analysis window from the model; empty = Hann
};

class MelFrontend {
 public:
  // Precomputes the window, the filterbank and the transform tables. A configuration that
  // breaks the invariants (n_fft or hop_length below 1, win_length outside 1..n_fft, num_mels
  // below 1, a filterbank too short, no usable built-in filterbank range) is logged and gives
  // a front end whose compute always fails.
  explicit MelFrontend(MelFrontendConfig config);

  // Features of n_samples samples: out receives out_n_mels rows of out_n_frames values (band j
  // of frame i at j * out_n_frames + i). n_threads below 1 chooses (at most 8). Returns 0, or 1
  // with out and the dimensions untouched when the input is too short or absent. The result
  // does not depend on the thread count. Re-entrant: it only reads the front end.
  int compute(const float* samples, std::uint64_t n_samples, std::vector<float>& out, std::int32_t& out_n_mels,
              std::int32_t& out_n_frames, std::int32_t n_threads) const;

  const MelFrontendConfig& config() const { return config_; }
  bool usable() const { return plan_ != nullptr; }
  std::int32_t n_freq() const { return n_freq_; }
  // n_fft values, zero outside the window's span.
  const std::vector<double>& window() const { return window_; }
  // num_mels rows of n_freq weights.
  const std::vector<float>& filterbank() const { return filterbank_; }

 private:
  MelFrontendConfig config_;
  std::int32_t n_freq_ = 0;
  std::vector<double> window_;
  std::vector<float> filterbank_;
  // Immutable, so copies of the front end share it.
  std::shared_ptr<const detail::MelFrontendPlan> plan_;
};

}  // namespace transcribe
