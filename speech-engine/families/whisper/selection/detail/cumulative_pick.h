#pragma once
// The walk of temperature sampling, apart so that its fall-back can be reached directly.

#include <cstdint>
#include <span>

namespace transcribe::whisper::detail {

// The first index at which the running sum of `weights` exceeds `target`. When rounding leaves
// the sum short of the target, the last index with a positive weight, so that a banned token
// (weight 0) is never chosen; 0 when no weight is positive.
std::int32_t pick_cumulative(std::span<const double> weights, double target);

}  // namespace transcribe::whisper::detail
