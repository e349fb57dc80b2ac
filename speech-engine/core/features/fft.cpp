/*
 * Transforms interleaved complex doubles in place: the points are first reordered by bit-reversed
 * index, then butterflies merge blocks of doubling length until one block spans all n points.
 */
#include "speech-engine/core/features/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace transcribe {

bool transcribe_fft(double* data, int n) {
  if (n <= 1) return true;
  if ((n & (n - 1)) != 0) return false;
  // Bit-reversal permutation, walking the reversed index incrementally.
  for (int i = 1, j = 0; i < n; ++i) {
    // Adds one to j from the top bit down, carrying towards the low bits: for n = 8, j runs 4, 2,
    // 6, 1, 5, 3, 7.
    int bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swaps each pair once; without the test the second visit would undo the first.
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / len;
    const double step_re = std::cos(angle);
    const double step_im = std::sin(angle);
    const int half = len / 2;
    for (int block = 0; block < n; block += len) {
      double w_re = 1.0;
      double w_im = 0.0;
      for (int k = 0; k < half; ++k) {
        double* u = data + 2 * (block + k);
        double* v = data + 2 * (block + k + half);
        const double v_re = v[0] * w_re - v[1] * w_im;
        const double v_im = v[0] * w_im + v[1] * w_re;
        v[0] = u[0] - v_re;
        v[1] = u[1] - v_im;
        u[0] += v_re;
        u[1] += v_im;
        // The twiddle advances by multiplication, as the other front ends expect.
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
  return true;
}

}  // namespace transcribe
