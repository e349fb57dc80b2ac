#include "core/preprocess/biquad.h"

#include <cmath>

namespace hesk::core {

namespace {

// 2π × 7600 Hz, as the 32-bit value the filter design starts from.
constexpr float kAngular7600Hz = 47752.21f;

}  // namespace

void Biquad::process(std::span<float> samples) {
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + z1;
    z1 = z2 + (b1 * x - a1 * y);
    z2 = b2 * x - a2 * y;
    sample = y;
  }
}

Biquad high_pass_70hz_at_16k() {
  // Bilinear-transform design with Q = 1/√2, kept as fixed values so every build filters alike.
  return Biquad{.b0 = 0.9807501f, .b1 = -1.9615002f, .b2 = 0.9807501f, .a1 = -1.9611295f, .a2 = 0.96187073f};
}

Biquad low_pass_7600hz(float sample_rate, float q) {
  const float w = kAngular7600Hz / sample_rate;
  const float s = std::sin(w);
  const float c = std::cos(w);
  const float alpha = s / (2.0f * q);
  const float a0 = 1.0f + alpha;
  const float b0 = 0.5f * (1.0f - c) / a0;
  return Biquad{.b0 = b0, .b1 = (1.0f - c) / a0, .b2 = b0, .a1 = (-2.0f * c) / a0, .a2 = (1.0f - alpha) / a0};
}

}  // namespace hesk::core
