/*
 * Fills the table row by row from one shared list of frequencies, the offset falling by one per
 * row: first_offset 5 with 11 rows runs from 5 down to -5.
 */
#include "speech-engine/blocks/conformer/relative_positions.h"

#include <cmath>

namespace transcribe::conformer {

void relative_position_table(std::int64_t d_model, std::int64_t n_positions, std::int64_t first_offset,
                             std::vector<float>& inv_freq, std::vector<float>& out) {
  const std::int64_t half = d_model / 2;
  inv_freq.resize(static_cast<std::size_t>(half));
  const float step = -std::log(10000.0f) / static_cast<float>(d_model);
  for (std::int64_t i = 0; i < half; ++i) {
    inv_freq[static_cast<std::size_t>(i)] = std::exp(step * static_cast<float>(2 * i));
  }
  // The zero fill matters for an odd d_model: with 5, half is 2, the loop writes columns 0 to 3
  // and column 4 stays 0.
  out.assign(static_cast<std::size_t>(n_positions * d_model), 0.0f);
  for (std::int64_t p = 0; p < n_positions; ++p) {
    const float offset = static_cast<float>(first_offset - p);
    float* row = out.data() + p * d_model;
    for (std::int64_t i = 0; i < half; ++i) {
      const float angle = offset * inv_freq[static_cast<std::size_t>(i)];
      row[2 * i] = std::sin(angle);
      row[2 * i + 1] = std::cos(angle);
    }
  }
}

}  // namespace transcribe::conformer
