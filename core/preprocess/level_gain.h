#pragma once
// The last conditioning stage: one gain for the whole buffer that brings its RMS towards 0.05
// without pushing any sample past 0.97.

#include <span>

namespace hesk::core {

// Scales `samples` in place and returns the gain applied (1 when left unchanged). Buffers below
// an RMS of 0.001 are taken as silence and left alone; the gain is capped at 8 and at
// 0.97 / peak; a gain within 0.001 of 1 is not applied.
float apply_level_gain(std::span<float> samples);

}  // namespace hesk::core
