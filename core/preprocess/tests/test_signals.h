#pragma once
// Small signal generators and measures shared by this module's tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace hesk::core::test_signals {

inline std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

inline std::vector<float> white_noise(std::size_t count, float deviation, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, deviation);
  std::vector<float> out(count);
  for (float& x : out) x = normal(rng);
  return out;
}

inline double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

inline float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float x : samples) p = std::max(p, std::abs(x));
  return p;
}

}  // namespace hesk::core::test_signals
