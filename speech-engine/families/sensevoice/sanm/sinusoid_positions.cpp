/*
 * Fills a table of sines and cosines, one row per position, with the frequencies worked out once
 * and reused for each row.
 */
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"

#include <cmath>

namespace transcribe::sensevoice {

void sinusoid_pos_enc(std::vector<float>& out, std::int32_t dim, std::int32_t n_positions) {
  out.assign(dim > 0 && n_positions > 0 ? static_cast<std::size_t>(dim) * static_cast<std::size_t>(n_positions) : 0,
             0.0f);
  const std::int32_t half = dim / 2;
  // A half of 1 would divide by zero in the next line. The table is already sized and zeroed by
  // then.
  if (dim <= 1 || n_positions <= 0 || half <= 1) return;
  const double increment = std::log(10000.0) / (half - 1);
  std::vector<double> inverse(static_cast<std::size_t>(half));
  // Falls from 1 at i = 0 to 1/10000 at the last column; a dim of 560 spreads that over 280 steps.
  for (std::int32_t i = 0; i < half; ++i) inverse[static_cast<std::size_t>(i)] = std::exp(-increment * i);
  for (std::int32_t p = 1; p <= n_positions; ++p) {
    float* row = out.data() + static_cast<std::size_t>(p - 1) * static_cast<std::size_t>(dim);
    for (std::int32_t i = 0; i < half; ++i) {
      const double angle = p * inverse[static_cast<std::size_t>(i)];
      row[i] = static_cast<float>(std::sin(angle));
      row[half + i] = static_cast<float>(std::cos(angle));
    }
  }
}

}  // namespace transcribe::sensevoice
