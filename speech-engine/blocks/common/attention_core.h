#pragma once
// The multi-head attention pieces every decoder shares: splitting a projection into heads and the
// attention core in its flash and soft-max forms. The core takes keys and values as they lie (views
// of a cache are fine) and answers the heads merged back side by side, ready for the output
// projection.

#include "speech-engine/blocks/common/linear.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::blocks {

// [D, n] -> [D / n_heads, n, n_heads]: each column's heads, heads outermost (a permuted view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads);

// [D, B] -> contiguous [D / n_heads, 1, n_heads, B]: one query per column, the columns as the
// batch of the flash kernel.
ggml_tensor* split_heads_per_column(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads);

// Queries q [hd, n_q, H, B] over keys and values [hd, n_k, H, B] under an optional additive mask
// ([n_k, >= n_q, ...], F16 on the flash path), scale 1 / sqrt(hd). The result is [hd x H,
// n_q x B] with query j's heads side by side. The soft-max path serves B = 1 only; its two
// products accumulate as `accumulation` says.
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            bool flash, Accumulation accumulation = Accumulation::backend_default);

}  // namespace transcribe::blocks
