#pragma once
// Frequency checks for captured test tones.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace hesk::platform::pulse::testing {

// The frequency that upward zero crossings imply, from the first crossing to the last.
inline double zero_crossing_hz(std::span<const float> samples, std::uint32_t rate) {
  std::ptrdiff_t first = -1;
  std::ptrdiff_t last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      if (first < 0) first = static_cast<std::ptrdiff_t>(i);
      last = static_cast<std::ptrdiff_t>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

// The signal's power at one frequency (Goertzel filter), normalised to the length.
inline double tone_power(std::span<const float> samples, std::uint32_t rate, double hz) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double previous = 0.0;
  double before = 0.0;
  for (float x : samples) {
    const double current = x + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return power / (static_cast<double>(samples.size()) * static_cast<double>(samples.size()));
}

}  // namespace hesk::platform::pulse::testing
