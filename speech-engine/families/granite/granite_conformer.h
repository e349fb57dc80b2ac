#pragma once
// The Granite conformer pieces both Granite families build their encoders and projectors from:
// self-attention with Shaw relative positions inside fixed-size blocks, the convolution module on
// the folded batch norm, the host tables those need (relative distances of one block, the key
// mask of the last block) and the plain multi-head attention of the query transformer. Builders
// add nodes to a graph context the caller owns.

#include "speech-engine/families/granite/granite_encoder_layer.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite_conformer {

// The attention part of one layer; the biases may be null.
struct ShawAttentionWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* q_w = nullptr;      // [H, A]
  ggml_tensor* kv_w = nullptr;     // [H, 2A]
  ggml_tensor* rel_pos = nullptr;  // [hd, 2M + 1]
  ggml_tensor* out_w = nullptr;    // [A, H]
  ggml_tensor* out_b = nullptr;    // [H]
};

// Block attention of LayerNorm(x) for x [H, T, B]: the frames are cut into NB blocks of C (the
// last padded with zero_pad [H, NB x C - T] after the norm), scores are content plus the
// relative term read through dists (I32 [C x C]) and masked by mask (F32 [C, C, NB]). Answers
// [H, T, B], or null after a message when padding is needed and zero_pad is null.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dists,
                             ggml_tensor* mask, const ShawAttentionWeights& w, std::int32_t nh, std::int32_t hd,
                             std::int32_t C, std::int32_t NB, std::int32_t T, float eps);

}  // namespace transcribe::granite_conformer

namespace transcribe::granite {

// The convolution module of x [H, T]: norm, pointwise to 2I, gating, depthwise over time with
// (K - 1) / 2 padding, the folded batch norm, SiLU, pointwise back to H. [H, T].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteEncoderLayer& layer, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, std::int32_t K, std::int32_t I);

// Entry [i x C + j] = M + clamp(i - j, -C, C): the table row query i reads for key j.
std::vector<std::int32_t> attention_dists(std::int32_t C, std::int32_t M);

// C x C zeros; for 0 < v < C every row is -infinity from column v on.
std::vector<float> last_block_mask(std::int32_t C, std::int32_t v);

// Multi-head attention without mask or bias: q [P, Lq, N] over k and v [P, Lk, N] with `heads`
// heads of width head_dim (heads x head_dim = P). [P, Lq, N].
ggml_tensor* qformer_mha(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, std::int32_t heads,
                         std::int32_t head_dim);

}  // namespace transcribe::granite
