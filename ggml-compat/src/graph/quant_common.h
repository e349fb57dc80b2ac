// Helpers both families of reference quantisers use.
#pragma once

#include <cmath>

namespace ggml_core {

// The element with the largest magnitude, keeping its sign.
inline float signed_absmax(const float* x, int n) {
  float amax = 0.0f;
  float max = 0.0f;
  for (int j = 0; j < n; ++j) {
    if (std::fabs(x[j]) > amax) {
      amax = std::fabs(x[j]);
      max = x[j];
    }
  }
  return max;
}

}  // namespace ggml_core
