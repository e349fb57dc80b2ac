/*
 * Turns a target into an index by walking a running sum of weights.
 */
#include "speech-engine/families/whisper/selection/detail/cumulative_pick.h"

namespace transcribe::whisper::detail {

std::int32_t pick_cumulative(std::span<const double> weights, double target) {
  double running = 0.0;
  std::int32_t last_positive = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    // Strictly greater, so a target of 0 passes over leading zero weights.
    if (running > target) return static_cast<std::int32_t>(i);
    if (weights[i] > 0.0) last_positive = static_cast<std::int32_t>(i);
  }
  return last_positive;
}

}  // namespace transcribe::whisper::detail
