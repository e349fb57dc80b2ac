#pragma once
// The capture paths' one resampler: mono 32-bit float audio at a device's rate to the 16 kHz that
// every recogniser takes, by plain linear interpolation between neighbouring samples, without
// filtering (the takes are speech, and the conditioning applies its own filters later).

#include <cstdint>
#include <span>
#include <vector>

#include "support/base/result.h"

namespace hesk::recorder {

inline constexpr std::uint32_t kCaptureTargetRate = 16000;

// ceil(n × 16000 / rate) samples; at exactly 16 kHz a copy. The last samples, whose right-hand
// neighbour lies past the end, repeat the last input value. A rate of 0 (which no device reports)
// and an output too large to allocate are errors.
support::Result<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace hesk::recorder
