/*
 * Builds the mask on the host by filling it with the padding value and then overwriting the
 * leading frames of each utterance.
 */
#include "speech-engine/core/batch/pad_mask.h"

#include <algorithm>
#include <limits>

namespace transcribe {

std::vector<float> build_pad_mask(std::span<const std::int32_t> lengths, std::int64_t T, std::int64_t B,
                                  PadMaskKind kind) {
  if (T < 1 || B < 1) return {};
  const float inside = kind == PadMaskKind::additive ? 0.0f : 1.0f;
  const float outside = kind == PadMaskKind::additive ? -std::numeric_limits<float>::infinity() : 0.0f;
  std::vector<float> mask(static_cast<std::size_t>(T * B), outside);
  for (std::int64_t b = 0; b < B; ++b) {
    const std::int64_t length = static_cast<std::size_t>(b) < lengths.size() ? lengths[static_cast<std::size_t>(b)] : 0;
    // With T = 4, a length of 7 marks 4 frames and -2 marks none, so the fill stays in this
    // utterance's row.
    const std::int64_t valid = std::clamp<std::int64_t>(length, 0, T);
    std::fill_n(mask.begin() + b * T, valid, inside);
  }
  return mask;
}

}  // namespace transcribe
