#pragma once
// The sinusoidal table of relative positions that the conformer's relative-position attention
// projects: one row per relative offset, sine and cosine interleaved.

#include <cstdint>
#include <vector>

namespace transcribe::conformer {

// inv_freq receives d_model / 2 values exp(-2m ln(10000) / d_model); out receives n_positions
// rows of d_model values, row p at offset first_offset - p with [2m] = sin(offset x inv_freq[m])
// and [2m + 1] = cos(offset x inv_freq[m]).
void relative_position_table(std::int64_t d_model, std::int64_t n_positions, std::int64_t first_offset,
                             std::vector<float>& inv_freq, std::vector<float>& out);

}  // namespace transcribe::conformer
