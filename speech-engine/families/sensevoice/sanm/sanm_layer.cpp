/*
 * Adds the nodes of SAN-M encoder layers to a ggml graph; nothing is computed until that graph
 * runs. sanm_attention projects its input once into fused queries, keys and values, sends the
 * values both to the attention and to memory_block, and sums the two branches. The two layer
 * builders put layer_norm before the attention and before sanm_ffn, and differ in the residual
 * around the attention. A null from the convolution builder is handed up through each of them.
 */
#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"

#include "speech-engine/blocks/conformer/graph_ops.h"

#include <cmath>

namespace transcribe::sensevoice {
namespace {

constexpr float kNormEps = 1e-12f;

// weight x + bias; an F16 weight accumulates in F32.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
  if (weight->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

// [d_model, T, B] -> contiguous [head_dim, T, n_heads, B].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, std::int64_t head_dim, std::int64_t n_heads) {
  // The input may be a strided view of the fused projection, and a reshape needs contiguous data,
  // hence the copy first. The reshape gives [head_dim, n_heads, T, B]; the permute then swaps the
  // middle two axes.
  ggml_tensor* split = ggml_reshape_4d(ctx, ggml_cont(ctx, x), head_dim, n_heads, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, split, 0, 2, 1, 3));
}

// fsmn(Vm) + V: each channel convolved along time with its own taps, zero padding keeping T.
ggml_tensor* memory_block(ggml_context* ctx, ggml_tensor* v, const SanmLayerWeights& w,
                          const SanmAttentionConfig& config) {
  // Masking before the convolution keeps masked frames from leaking into their neighbours.
  ggml_tensor* masked = config.memory_mask != nullptr ? ggml_mul(ctx, v, config.memory_mask) : v;
  ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, masked));  // [T, d_model, B]
  // Keeps T for an odd kernel: with 11 taps, pad is 5 and T + 10 - 11 + 1 = T.
  const int pad = (config.kernel_size - 1) / 2;
  ggml_tensor* conv = transcribe_conv1d_batched(ctx, w.fsmn_weight, time_major, 1, pad, 1);
  if (conv == nullptr) return nullptr;
  ggml_tensor* back = ggml_cont(ctx, ggml_transpose(ctx, conv));  // [d_model, T, B]
  // The residual is the unmasked v, so a masked frame still carries its own values through.
  return ggml_add(ctx, back, v);
}

}  // namespace

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), weight);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmAttentionConfig& config) {
  const std::int64_t d = config.d_model;
  const std::int64_t n_heads = config.n_heads;
  // d_model must be a multiple of n_heads, or the reshape into heads does not match the element
  // count.
  const std::int64_t head_dim = d / n_heads;
  const std::int64_t t = x->ne[1];
  const std::int64_t b = x->ne[2];
  ggml_tensor* qkv = project(ctx, w.qkv_weight, w.qkv_bias, x);  // [3 d, T, B]
  const std::size_t element = ggml_element_size(qkv);
  // Index 0 is the queries, 1 the keys and 2 the values. Each view keeps the row stride of qkv and
  // starts index * d elements into the row.
  auto slice = [&](std::int64_t index) {
    return ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2], static_cast<std::size_t>(index * d) * element);
  };
  ggml_tensor* v = ggml_cont(ctx, slice(2));
  ggml_tensor* memory = memory_block(ctx, v, w, config);
  if (memory == nullptr) return nullptr;

  ggml_tensor* qh = heads(ctx, slice(0), head_dim, n_heads);
  ggml_tensor* kh = heads(ctx, slice(1), head_dim, n_heads);
  ggml_tensor* vh = heads(ctx, v, head_dim, n_heads);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ggml_tensor* merged = nullptr;  // [head_dim, n_heads, T, B]
  if (config.use_flash && config.attention_mask == nullptr) {
    merged = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f);
  } else {
    // ggml_mul_mat sums over the first axis, head_dim here, which leaves the keys first, where the
    // softmax normalises.
    ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [T keys, T queries, n_heads, B]
    // The mask joins the scores before the softmax multiplies them by scale, so its entries are
    // scaled too: with a head_dim of 64, -8 acts as -1, while minus infinity stays as it is.
    if (config.attention_mask != nullptr) scores = ggml_add(ctx, scores, config.attention_mask);
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // Time has to come first so that the next product sums the values over the keys.
    ggml_tensor* v_time = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T, head_dim, n_heads, B]
    merged = ggml_permute(ctx, ggml_mul_mat(ctx, v_time, scores), 0, 2, 1, 3);
  }
  ggml_tensor* joined = ggml_reshape_3d(ctx, ggml_cont(ctx, merged), d, t, b);
  return ggml_add(ctx, project(ctx, w.out_weight, w.out_bias, joined), memory);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  ggml_tensor* hidden = ggml_relu(ctx, project(ctx, w.fc1_weight, w.fc1_bias, x));
  return project(ctx, w.fc2_weight, w.fc2_bias, hidden);
}

ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                              const SanmAttentionConfig& config) {
  ggml_tensor* a = sanm_attention(ctx, layer_norm(ctx, x, w.norm_attn_weight, w.norm_attn_bias), w, config);
  if (a == nullptr) return nullptr;
  return ggml_add(ctx, a, sanm_ffn(ctx, layer_norm(ctx, a, w.norm_ffn_weight, w.norm_ffn_bias), w));
}

ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                        const SanmAttentionConfig& config) {
  ggml_tensor* a = sanm_attention(ctx, layer_norm(ctx, x, w.norm_attn_weight, w.norm_attn_bias), w, config);
  if (a == nullptr) return nullptr;
  // x must already be d_model wide here to match a.
  ggml_tensor* h = ggml_add(ctx, x, a);
  return ggml_add(ctx, h, sanm_ffn(ctx, layer_norm(ctx, h, w.norm_ffn_weight, w.norm_ffn_bias), w));
}

}  // namespace transcribe::sensevoice
