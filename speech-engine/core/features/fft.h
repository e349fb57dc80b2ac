#pragma once

namespace transcribe {

// The engine's in-place radix-2 FFT, shared by every front end.

// Forward complex FFT of n points stored as interleaved (real, imaginary) doubles, in place.
// n must be a power of two; n <= 1 leaves the data as it is. Returns false, touching nothing,
// when n is not a power of two.
bool transcribe_fft(double* data, int n);

}  // namespace transcribe
