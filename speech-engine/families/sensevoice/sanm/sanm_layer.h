#pragma once
// The SAN-M encoder layer: self-attention whose values also feed an FSMN memory block (a
// per-channel convolution over time), and a ReLU feed-forward block, each after its layer norm.
// Every size is a parameter, so any SAN-M encoder builds on these. The builders only add nodes to
// the given metadata-only context; x is [width, T, B].

#include "ggml.h"

#include <cstdint>

namespace transcribe::sensevoice {

// The 13 tensors of one layer.
struct SanmLayerWeights {
  ggml_tensor* norm_attn_weight = nullptr;  // [d_in]
  ggml_tensor* norm_attn_bias = nullptr;
  ggml_tensor* qkv_weight = nullptr;  // [d_in, 3 d_model]
  ggml_tensor* qkv_bias = nullptr;
  ggml_tensor* out_weight = nullptr;  // [d_model, d_model]
  ggml_tensor* out_bias = nullptr;
  ggml_tensor* fsmn_weight = nullptr;  // [kernel_size, 1, d_model]
  ggml_tensor* norm_ffn_weight = nullptr;
  ggml_tensor* norm_ffn_bias = nullptr;
  ggml_tensor* fc1_weight = nullptr;  // [d_model, d_ff]
  ggml_tensor* fc1_bias = nullptr;
  ggml_tensor* fc2_weight = nullptr;  // [d_ff, d_model]
  ggml_tensor* fc2_bias = nullptr;
};

struct SanmAttentionConfig {
  std::int32_t n_heads = 0;
  std::int32_t d_model = 0;
  std::int32_t kernel_size = 0;
  ggml_tensor* attention_mask = nullptr;  // additive [T, 1, 1, B], or null
  ggml_tensor* memory_mask = nullptr;     // binary [1, T, B], or null
  bool use_flash = false;                 // taken only when there is no attention mask
};

// ggml_norm with epsilon 1e-12, times the weight, plus the bias when there is one.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// Multi-head attention over the fused projection plus the FSMN memory of its values:
// out(attention) + out bias + (fsmn(V) + V). [d_in, T, B] -> [d_model, T, B].
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmAttentionConfig& config);

// fc2(ReLU(fc1 x + b1)) + b2.
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w);

// The first layer, whose input width may differ from d_model: no residual around the attention.
ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                              const SanmAttentionConfig& config);

// A regular layer: residuals around both blocks.
ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                        const SanmAttentionConfig& config);

}  // namespace transcribe::sensevoice
