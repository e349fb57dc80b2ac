#include "core/preprocess/level_gain.h"

#include <algorithm>
#include <cmath>

namespace hesk::core {

namespace {

constexpr float kTargetRms = 0.05f;
constexpr float kSilenceRms = 0.001f;  // below this there is nothing worth raising
constexpr float kMaxGain = 8.0f;       // keeps noise in a near-silent take from being blown up
constexpr float kPeakCeiling = 0.97f;  // headroom so the gain never clips
constexpr float kNegligibleChange = 0.001f;

}  // namespace

float apply_level_gain(std::span<float> samples) {
  if (samples.empty()) return 1.0f;

  float sum_of_squares = 0.0f;
  for (float x : samples) sum_of_squares += x * x;
  const float rms = std::sqrt(sum_of_squares / static_cast<float>(samples.size()));
  // Written so that a NaN level also counts as nothing to do.
  if (!(rms >= kSilenceRms)) return 1.0f;

  float peak = 0.0f;
  for (float x : samples) peak = std::max(peak, std::abs(x));

  float gain = std::min(kTargetRms / rms, kMaxGain);
  if (peak > 0.0f) gain = std::min(gain, kPeakCeiling / peak);
  if (std::abs(gain - 1.0f) < kNegligibleChange) return 1.0f;

  for (float& x : samples) x *= gain;
  return gain;
}

}  // namespace hesk::core
