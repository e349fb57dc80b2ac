#pragma once
// The host front end of the SAN-M models: a Kaldi-style log-mel filterbank over Hamming-windowed
// frames, low-frame-rate stacking of neighbouring frames into wide rows, and a per-column CMVN.
// Every size comes from the configuration, so a family with other numbers shares it.

#include <cstdint>
#include <vector>

namespace transcribe::sensevoice {

struct FbankLfrConfig {
  std::int32_t num_mels = 0;     // mel bins per frame
  std::int32_t sample_rate = 0;  // Hz
  std::int32_t win_length = 0;   // frame length in samples
  std::int32_t hop_length = 0;   // frame shift in samples
  std::int32_t lfr_m = 0;        // frames stacked into one output row
  std::int32_t lfr_n = 0;        // output row hop in frames
  std::int32_t feature_dim = 0;  // width of one output row: num_mels x lfr_m
  bool upscale_samples = true;   // samples x 32768 before framing
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // feature_dim values, read when apply_cmvn
  std::vector<float> cmvn_scale;
};

// Immutable after construction, so several threads may compute features with it at once.
struct FbankLfrFrontend {
  explicit FbankLfrFrontend(FbankLfrConfig config);

  std::int32_t num_mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::int32_t lfr_m = 0;
  std::int32_t lfr_n = 0;
  std::int32_t feature_dim = 0;
  bool upscale_samples = true;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;
  std::vector<float> cmvn_scale;
  std::int32_t n_fft = 0;       // smallest power of two not below win_length
  std::vector<float> mel_bank;  // num_mels rows of n_fft / 2 + 1 weights
  std::vector<float> window;    // symmetric Hamming, win_length values

  // Whether the sizes fit together; compute_fbank makes no frame with a front end that does not.
  bool usable() const;
};

// Fills `out` with T_lfr rows of feature_dim floats (row-major, one row per LFR frame) and answers
// T_lfr; 0 with `out` empty when no frame can be formed (too few samples, no samples, or a front
// end whose sizes do not fit). Touches nothing but `out`.
int compute_fbank(const FbankLfrFrontend& frontend, const float* pcm, std::uint64_t n_samples, std::vector<float>& out);

// Triangular filters linear in Hz between corners spaced evenly on the 1127 ln(1 + f / 700) mel
// scale: num_mels rows of n_fft / 2 + 1 weights. high_hz <= 0 means the Nyquist frequency.
std::vector<float> mel_filterbank(std::int32_t sample_rate, std::int32_t n_fft, std::int32_t num_mels, float low_hz,
                                  float high_hz);

}  // namespace transcribe::sensevoice
