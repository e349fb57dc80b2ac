#pragma once
// The last conditioning stage: one gain for the whole buffer that brings its RMS towards 0.05
// without pushing any sample past 0.97.

#include <cstddef>
#include <span>

namespace hesk::core {

// What the gain is chosen from, gathered over a stream in order, so a stream measured while it
// arrives gives the figures the whole buffer gives.
class LevelMeasure {
 public:
  void add(std::span<const float> samples);
  // The gain for what was added (1 when it is to be left unchanged), as apply_level_gain picks it.
  float gain() const;

 private:
  float sum_of_squares_ = 0.0f;
  float peak_ = 0.0f;
  std::size_t count_ = 0;
};

// Scales `samples` in place and returns the gain applied (1 when left unchanged). Buffers below
// an RMS of 0.001 are taken as silence and left alone; the gain is capped at 8 and at
// 0.97 / peak; a gain within 0.001 of 1 is not applied. Either way, values below a float's
// normal range become 0.
float apply_level_gain(std::span<float> samples);

// Scales `samples` by `gain`; values below a float's normal range become 0.
void scale_samples(std::span<float> samples, float gain);

}  // namespace hesk::core
