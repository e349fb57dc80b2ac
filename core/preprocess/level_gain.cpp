#include "core/preprocess/level_gain.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hesk::core {

namespace {

constexpr float kTargetRms = 0.05f;
constexpr float kSilenceRms = 0.001f;  // below this there is nothing worth raising
constexpr float kMaxGain = 8.0f;       // keeps noise in a near-silent take from being blown up
constexpr float kPeakCeiling = 0.97f;  // headroom so the gain never clips
constexpr float kNegligibleChange = 0.001f;

}  // namespace

void LevelMeasure::add(std::span<const float> samples) {
  float sum = sum_of_squares_;
  for (float x : samples) sum += x * x;
  sum_of_squares_ = sum;
  float peak = peak_;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  peak_ = peak;
  count_ += samples.size();
}

float LevelMeasure::gain() const {
  if (count_ == 0) return 1.0f;
  const float rms = std::sqrt(sum_of_squares_ / static_cast<float>(count_));
  // Written so that a NaN level also counts as nothing to do.
  if (!(rms >= kSilenceRms)) return 1.0f;

  float gain = std::min(kTargetRms / rms, kMaxGain);
  if (peak_ > 0.0f) gain = std::min(gain, kPeakCeiling / peak_);
  if (std::abs(gain - 1.0f) < kNegligibleChange) return 1.0f;
  return gain;
}

void scale_samples(std::span<float> samples, float gain) {
  // The filters leave values below a float's normal range where the take falls silent; each
  // pass over one (this one, the upload's encoding) costs many times a normal sample's time, and
  // such values round to 0 in any 16-bit form. So they become 0 here, whatever the gain.
  for (float& x : samples) x = std::abs(x) < std::numeric_limits<float>::min() ? 0.0f : x * gain;
}

float apply_level_gain(std::span<float> samples) {
  LevelMeasure measure;
  measure.add(samples);
  const float gain = measure.gain();
  scale_samples(samples, gain);
  return gain;
}

}  // namespace hesk::core
