#pragma once
// A slow, plain double-precision model of the log-mel front end, for comparing against the fast one:
// an explicit padded copy of the signal, a direct DFT per frame and dense filterbank sums.

#include <cstdint>
#include <optional>
#include <vector>

#include "speech-engine/core/features/log_mel_features.h"

namespace transcribe::testing {

struct ReferenceFeatures {
  int n_mels = 0;
  int n_frames = 0;
  std::vector<double> values;  // band-major
};

// Direct forward DFT of a real sequence: |X_k|^2 for k <= n/2.
std::vector<double> reference_power_spectrum(const std::vector<double>& frame);

// The Slaney filterbank, from the triangles' corner frequencies.
std::vector<double> reference_filterbank(int sample_rate, int n_fft, int n_mels, double f_min, double f_max);

// nullopt where the front end must fail.
std::optional<ReferenceFeatures> reference_features(const MelFrontendConfig& config, const std::vector<float>& samples);

// Samples of a test signal: a few tones, a chirp and deterministic noise.
std::vector<float> test_signal(std::size_t n, std::uint32_t seed);

}  // namespace transcribe::testing
