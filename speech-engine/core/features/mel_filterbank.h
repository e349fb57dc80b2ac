#pragma once
// The built-in mel filterbank: Slaney mel scale with Slaney area normalisation.

#include <cstdint>
#include <vector>

namespace transcribe {

// Fills `out` with n_mels rows of n_fft/2+1 weights (row j = band j). Empty when n_fft or
// n_mels is below 1.
void transcribe_mel_filterbank(std::int32_t sample_rate, std::int32_t n_fft, std::int32_t n_mels, double f_min,
                               double f_max, std::vector<float>& out);

}  // namespace transcribe
