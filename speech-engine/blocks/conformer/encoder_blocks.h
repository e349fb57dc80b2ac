#pragma once
// Graph builders of the conformer encoder's blocks. Hidden states are F32 [d_model, T, N]
// (ne[0] fastest, N utterances). A builder that refuses its arguments logs one error line and
// answers null; nothing may be built on a null result.

#include "speech-engine/blocks/conformer/encoder_records.h"

#include "ggml.h"

namespace transcribe::conformer {

// One block: half-step feed-forward, relative-position attention (over the streaming caches when
// the configuration has them), convolution module, second half-step feed-forward, output norm.
// positional: [d_model, P] (unused when the configuration carries a position projection).
ggml_tensor* block(ggml_context* ctx, ggml_tensor* hidden, ggml_tensor* positional, const LayerWeights& weights,
                   const EncoderConfig& config, const Taps* taps);

// Multi-head attention with content bias u and position bias v. query_input (may be null) gives
// separate queries; projected keys and values (both or neither) replace projecting kv_input.
// [d_model, T_q, N], or null.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_input, ggml_tensor* positional,
                          const LayerWeights& weights, const EncoderConfig& config, ggml_tensor* query_input,
                          ggml_tensor* projected_keys, ggml_tensor* projected_values);

// The convolution module over the normed hidden state [d_model, T, N]: pointwise, gating,
// depthwise, norm, SiLU, pointwise. [d_model, T, N], or null.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* normed, const LayerWeights& weights,
                         const EncoderConfig& config);

// hidden + 0.5 x down(silu(up(layer_norm(hidden)))); biases may be null. Null when the input or
// a norm or projection weight is missing.
ggml_tensor* ffn_half_step(ggml_context* ctx, ggml_tensor* hidden, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                           ggml_tensor* up_weight, ggml_tensor* up_bias, ggml_tensor* down_weight,
                           ggml_tensor* down_bias);

}  // namespace transcribe::conformer
