#pragma once
// Packing per-utterance feature matrices into one zero-padded batch buffer.

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe {

// Resizes `out` to B x R x T_max zeros (B = features.size()) and copies utterance b's row-major
// R x lengths[b] matrix so that element (b, r, t) lies at (b * R + r) * T_max + t.
// Inconsistent input never reads or writes outside the buffers: a length is clamped to
// [0, T_max] (a missing one counts as 0), and a source shorter than R x lengths[b] contributes
// only the values it holds.
void transcribe_pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                                  std::span<const std::int32_t> lengths, std::int32_t R, std::int32_t T_max);

}  // namespace transcribe
