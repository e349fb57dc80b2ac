/*
 * Zero-fills the whole batch buffer first, then copies each utterance's rows to the front of their
 * slots, so the padding needs no pass of its own.
 */
#include "speech-engine/core/batch/pack_padded_batch.h"

#include <algorithm>

namespace transcribe {

void transcribe_pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                                  std::span<const std::int32_t> lengths, std::int32_t R, std::int32_t T_max) {
  const std::size_t rows = static_cast<std::size_t>(std::max(R, 0));
  const std::size_t width = static_cast<std::size_t>(std::max(T_max, 0));
  out.assign(features.size() * rows * width, 0.0f);
  for (std::size_t b = 0; b < features.size(); ++b) {
    const std::vector<float>& source = features[b];
    // The source rows are laid out by the utterance's own length, even when only part fits.
    const std::size_t length = b < lengths.size() ? static_cast<std::size_t>(std::max(lengths[b], 0)) : 0;
    const std::size_t copied = std::min(length, width);
    for (std::size_t r = 0; r < rows; ++r) {
      // With length 3 and T_max 2, row 1 is read from source value 3 but written at output value
      // 2, which drops each row's tail.
      const std::size_t start = r * length;
      // Also keeps the subtraction below from wrapping around.
      if (start >= source.size()) break;
      const std::size_t count = std::min(copied, source.size() - start);
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(start), count,
                  out.begin() + static_cast<std::ptrdiff_t>((b * rows + r) * width));
    }
  }
}

}  // namespace transcribe
