#pragma once
// The records through which a family hands a conformer block its weights, settings, per-call
// masks and streaming caches.

#include "ggml.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace transcribe::conformer {

// The tensors of one conformer block, in slot order (comment = slot). Biases, and the slots a
// configuration does not use, may be null.
struct LayerWeights {
  ggml_tensor* norm_ff1_weight = nullptr;   // 0  [d_model]
  ggml_tensor* norm_ff1_bias = nullptr;     // 1
  ggml_tensor* ff1_up_weight = nullptr;     // 2  [d_model, d_ff]
  ggml_tensor* ff1_up_bias = nullptr;       // 3  [d_ff]
  ggml_tensor* ff1_down_weight = nullptr;   // 4  [d_ff, d_model]
  ggml_tensor* ff1_down_bias = nullptr;     // 5  [d_model]
  ggml_tensor* norm_attn_weight = nullptr;  // 6
  ggml_tensor* norm_attn_bias = nullptr;    // 7
  ggml_tensor* attn_q_weight = nullptr;     // 8  [d_model, d_model]
  ggml_tensor* attn_q_bias = nullptr;       // 9
  ggml_tensor* attn_k_weight = nullptr;     // 10
  ggml_tensor* attn_k_bias = nullptr;       // 11
  ggml_tensor* attn_v_weight = nullptr;     // 12
  ggml_tensor* attn_v_bias = nullptr;       // 13
  ggml_tensor* attn_out_weight = nullptr;   // 14
  ggml_tensor* attn_out_bias = nullptr;     // 15
  ggml_tensor* attn_pos_weight = nullptr;   // 16 [d_model, d_model], no bias
  ggml_tensor* pos_bias_u = nullptr;        // 17 [head_dim, n_head]
  ggml_tensor* pos_bias_v = nullptr;        // 18 [head_dim, n_head]
  ggml_tensor* norm_conv_weight = nullptr;  // 19
  ggml_tensor* norm_conv_bias = nullptr;    // 20
  ggml_tensor* conv_pw1_weight = nullptr;   // 21 width-1 kernel [1, d_model, 2 d_model]
  ggml_tensor* conv_pw1_bias = nullptr;     // 22 [2 d_model]
  ggml_tensor* conv_dw_weight = nullptr;    // 23 [K, 1, d_model]
  ggml_tensor* conv_dw_bias = nullptr;      // 24
  ggml_tensor* conv_pw2_weight = nullptr;   // 25 width-1 kernel [1, d_model, d_model]
  ggml_tensor* conv_pw2_bias = nullptr;     // 26
  ggml_tensor* conv_bn_scale = nullptr;     // 27 batch norm folded to x * scale + shift
  ggml_tensor* conv_bn_shift = nullptr;     // 28
  ggml_tensor* conv_ln_weight = nullptr;    // 29 layer norm used instead of 27, 28 (norm kind 1)
  ggml_tensor* conv_ln_bias = nullptr;      // 30
  ggml_tensor* norm_ff2_weight = nullptr;   // 31
  ggml_tensor* norm_ff2_bias = nullptr;     // 32
  ggml_tensor* ff2_up_weight = nullptr;     // 33
  ggml_tensor* ff2_up_bias = nullptr;       // 34
  ggml_tensor* ff2_down_weight = nullptr;   // 35
  ggml_tensor* ff2_down_bias = nullptr;     // 36
  ggml_tensor* norm_out_weight = nullptr;   // 37
  ggml_tensor* norm_out_bias = nullptr;     // 38
};

inline constexpr std::size_t kLayerWeightSlots = 39;
static_assert(sizeof(LayerWeights) == kLayerWeightSlots * sizeof(ggml_tensor*));

// The members of LayerWeights by slot number.
extern const std::array<ggml_tensor * LayerWeights::*, kLayerWeightSlots> kLayerWeightMembers;

// A family's per-layer record: slots 0-26 as in LayerWeights, 27-30 the batch norm's weight,
// bias, running mean and running variance, 31-32 the folded scale and shift, 33-40 what
// LayerWeights holds in 31-38.
inline constexpr std::size_t kFamilyLayerSlots = 41;
using FamilyLayerWeights = std::array<ggml_tensor*, kFamilyLayerSlots>;

// Flash K/V type meaning "F16 when the layer's key weight is not F32, else no conversion".
inline constexpr std::int32_t kFlashKvTypeAuto = 42;

// Attention kind whose additive mask A replaces the window.
inline constexpr std::int32_t kAttentionChunked = 1;

// Convolution-module norm kind that uses the layer norm of slots 29, 30.
inline constexpr std::int32_t kConvNormLayerNorm = 1;

// Per-encoder settings and per-call inputs of the block builders. The defaults describe a plain
// encoder: no window, no streaming, no masks.
struct EncoderConfig {
  std::int32_t d_model = 0;
  std::int32_t n_head = 0;  // head_dim = d_model / n_head
  std::int32_t conv_kernel = 0;
  std::int32_t flash_kv_type = GGML_TYPE_F32;  // a ggml type, F32 = no conversion, or kFlashKvTypeAuto
  std::uint8_t flash = 0;
  std::uint8_t direct_pointwise = 0;
  std::uint8_t direct_depthwise = 0;
  std::int32_t context_left = -1;  // attention window in frames; negative = unlimited
  std::int32_t context_right = -1;
  std::int32_t attention_kind = 0;
  ggml_tensor* mask_a = nullptr;    // additive, F32 [T, T]; kind kAttentionChunked only
  ggml_tensor* mask_b = nullptr;    // additive, F32 [T, 1, 1, N]; hides padded key frames
  std::int32_t conv_pad_left = -1;  // both 0 or more: replace the symmetric (K - 1) / 2
  std::int32_t conv_pad_right = -1;
  ggml_tensor* conv_pad_mask = nullptr;  // binary, [T] or [T, 1, N], after the gating
  std::int32_t conv_norm_kind = 0;
  // Streaming caches and their write targets.
  ggml_tensor* attn_input_cache = nullptr;  // [d_model, L, N] normed attention inputs
  ggml_tensor* attn_input_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;  // [conv_pad_left, d_model, N], time-major
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache = nullptr;  // [d_model, L, N] projected keys
  ggml_tensor* v_cache = nullptr;  // [d_model, L, N] projected values
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_projection = nullptr;  // [head_dim, P, n_head, 1], replaces projecting the embedding
  ggml_cgraph* graph = nullptr;           // cache writes are expanded into it
};

// Observation points inside a block: the callback gets the user pointer, the tap name
// ("after_ff1", "after_attn", "after_conv", "after_ff2", "out") and the tensor.
struct Taps {
  void (*callback)(void* user, const char* name, ggml_tensor* tensor) = nullptr;
  void* user = nullptr;
};

// Fills `destination` from a family's 41-slot record (the folded batch norm becomes slots 27,
// 28; 29, 30 become null) and answers it.
LayerWeights& layer_weights_from(LayerWeights& destination, const FamilyLayerWeights& source);

// Another name some families use for the same operation.
inline LayerWeights& encoder_config_from(LayerWeights& destination, const FamilyLayerWeights& source) {
  return layer_weights_from(destination, source);
}

}  // namespace transcribe::conformer
