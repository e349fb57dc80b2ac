#pragma once
// The family's own log-mel front end: window and filterbank from the model file, no centring,
// padding, dither or normalisation, natural log clamped to [1e-9, 1e9].

#include "speech-engine/include/transcribe.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

struct GigaamFrontend {
  std::int32_t n_freq = 0;  // n_fft / 2 + 1
  std::int32_t num_mels = 0;
  std::int32_t n_fft = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::vector<float> window;      // win_length values
  std::vector<float> filterbank;  // num_mels runs of n_freq weights
};

// Band-major features (band m at frame t at m x n_frames + t) of n_samples samples.
// TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for absent samples, fewer samples than one
// window, or a front end whose sizes do not describe a frame.
transcribe_status compute_log_mel(const GigaamFrontend& frontend, const float* samples, std::int32_t n_samples,
                                  std::vector<float>& out, std::int32_t& n_frames);

// Discrete Fourier transform of the n real values at `input`; the n values after them are
// scratch, and `output` must hold 4n complex values (the first n receive the result).
void fft(float* input, std::int32_t n, std::complex<float>* output);

}  // namespace transcribe::gigaam
