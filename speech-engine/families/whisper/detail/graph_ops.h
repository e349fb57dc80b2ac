#pragma once
// Small graph pieces every whisper builder uses: layer norm, linear, feed-forward, the
// im2col convolution, head split and the attention core in its flash and soft-max forms.

#include "ggml.h"

#include <cstdint>

namespace transcribe::whisper::detail {

// Names the tensor (when not null) and answers it.
ggml_tensor* named(ggml_tensor* tensor, const char* name);

// Layer norm over ne[0] with epsilon 1e-5, times the weight, plus the bias when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// weight · x, plus the bias when given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// fc2 · GELU(fc1 · x + b1) + b2 with the exact (erf) GELU.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                          ggml_tensor* fc2_b);

// kernel [K, C_in, C_out] over input [L, C_in] → [L_out, C_out] through im2col in the kernel's
// type and one matrix product.
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding, int dilation);

// [D, n] → [hd, n, H] (a permuted view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads);

// Queries [hd, n_q, H], keys and values [hd, n_k, H] (views allowed), optional F16 mask
// [n_k, >= n_q] → [D, n_q]. Scale 1/sqrt(hd).
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            bool flash);

// The F16 form of an additive mask input (F16 inputs pass through).
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask);

// One query per utterance against a batched cross cache: x [D, B], keys/values as [hd, T, H, B]
// views of cross_k / cross_v of `block`, flash attention with the F16 mask [T, 1, 1, B], then the
// output projection.
ggml_tensor* cross_attn_step_batched(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cross_k, ggml_tensor* cross_v,
                                     ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                                     ggml_tensor* out_b, std::int64_t n_heads, std::int64_t d_model, int block,
                                     std::int64_t n_frames, std::int64_t n_batch);

}  // namespace transcribe::whisper::detail
