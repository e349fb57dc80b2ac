/*
 * Turns a matrix of per-frame class scores into CTC emissions in one pass, comparing each frame's
 * best class with that of the frame before.
 */
#include "speech-engine/blocks/decoding/ctc_greedy.h"

#include <algorithm>
#include <cstddef>

namespace transcribe::decoding {

std::int32_t first_argmax(const float* scores, std::int32_t n) {
  std::int32_t best = 0;
  for (std::int32_t k = 1; k < n; ++k) {
    // The strict comparison keeps the lower index on a tie.
    if (scores[k] > scores[best]) best = k;
  }
  return best;
}

void ctc_greedy_collapse(const float* scores, std::int32_t n_frames, std::int32_t n_classes, std::int32_t blank,
                         std::vector<CtcEmission>& out, std::span<const std::int32_t> silent) {
  std::int32_t previous = -1;
  for (std::int32_t t = 0; t < n_frames; ++t) {
    const std::int32_t k =
        first_argmax(scores + static_cast<std::size_t>(t) * static_cast<std::size_t>(n_classes), n_classes);
    if (k != previous && k != blank && std::find(silent.begin(), silent.end(), k) == silent.end()) {
      out.push_back({k, t});
    }
    // Set for blank and silent classes as well; skipping them here would merge equal classes on
    // both sides.
    previous = k;
  }
}

}  // namespace transcribe::decoding
