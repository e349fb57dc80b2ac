#pragma once
// Multi-head attention whose heads may be zero-padded to a wider size for back ends with
// head-width restrictions. Padding changes the memory layout only: the scale stays that of the
// unpadded width and the padding is dropped from the result.

#include "ggml.h"

#include <cstdint>

namespace transcribe::moonshine {

// The head width rounded up to a multiple of `multiple` (0 or less: unchanged).
std::int64_t padded_head_width(std::int64_t head_dim, std::int64_t multiple);

// Queries q [hd, n_q, H, B] over keys and values [hd, n_k, H, B] under an optional additive mask
// (F16 on the flash path), scale 1 / sqrt(hd); heads padded to `padded` when wider than hd.
// Answers the heads merged side by side, [hd · H, n_q · B].
ggml_tensor* padded_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              bool flash, std::int64_t padded);

}  // namespace transcribe::moonshine
