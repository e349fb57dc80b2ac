#pragma once
// Small graph pieces every whisper builder uses: linear, feed-forward, head split and the
// attention core in its flash and soft-max forms. Layer norm, the convolution and the batched
// cross-attention step come from the shared blocks.

#include "ggml.h"

#include <cstdint>

namespace transcribe::whisper::detail {

// weight · x, plus the bias when given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// fc2 · GELU(fc1 · x + b1) + b2 with the exact (erf) GELU.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                          ggml_tensor* fc2_b);

// [D, n] → [hd, n, H] (a permuted view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads);

// Queries [hd, n_q, H], keys and values [hd, n_k, H] (views allowed), optional F16 mask
// [n_k, >= n_q] → [D, n_q]. Scale 1/sqrt(hd).
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            bool flash);

// The F16 form of an additive mask input (F16 inputs pass through).
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask);

}  // namespace transcribe::whisper::detail
