#pragma once
// The convolutional subsampling front of a conformer encoder: three stride-2 stages shrink a
// log-mel spectrogram eight times in time and frequency, then a linear layer projects every
// frame to the model width.

#include "ggml.h"

#include <array>
#include <cstdint>

namespace transcribe::conformer {

// The front's weights in the families' slot order; every bias may be null.
struct PreEncodeWeights {
  ggml_tensor* conv0_weight = nullptr;  // "enc.pre_encode.conv.0.weight": 3 x 3, 1 -> C channels
  ggml_tensor* conv0_bias = nullptr;
  ggml_tensor* conv2_weight = nullptr;  // "enc.pre_encode.conv.2.weight": 3 x 3 depthwise
  ggml_tensor* conv2_bias = nullptr;
  ggml_tensor* conv3_weight = nullptr;  // "enc.pre_encode.conv.3.weight": 1 x 1, C -> C
  ggml_tensor* conv3_bias = nullptr;
  ggml_tensor* conv5_weight = nullptr;  // "enc.pre_encode.conv.5.weight": 3 x 3 depthwise
  ggml_tensor* conv5_bias = nullptr;
  ggml_tensor* conv6_weight = nullptr;  // "enc.pre_encode.conv.6.weight": 1 x 1
  ggml_tensor* conv6_bias = nullptr;
  ggml_tensor* out_weight = nullptr;  // "enc.pre_encode.out.weight": [C x F', d_model]
  ggml_tensor* out_bias = nullptr;
};
static_assert(sizeof(PreEncodeWeights) == 12 * sizeof(ggml_tensor*));

// Convolution path flags, four bytes as the families keep them.
struct ConvFlags {
  std::uint8_t direct_pointwise = 0;      // blocks' convolution modules (read by the families)
  std::uint8_t direct_depthwise = 0;      // blocks' convolution modules (read by the families)
  std::uint8_t pre_encode_direct_dw = 0;  // the front's depthwise stages use the direct operation
  std::uint8_t causal = 0;                // causal subsampling: pad 2 before and 1 after
};
static_assert(sizeof(ConvFlags) == 4);

// The per-stage frame masks the front creates (F32 [1, T_stage, 1, N], graph inputs): 1 for a
// real frame, 0 for padding. The caller fills them after the graph is allocated.
struct PreEncodeValidMasks {
  std::array<ggml_tensor*, 3> stage{};
};

// mel F32 [T, n_mels, 1, N] -> [d_model, T', N], or null after an error line. `prefix` (may be
// null) names the steps "<prefix>.<step>"; `encoder_name` (may be null: "conformer") begins the
// messages; `masks` (may be null) receives the three valid masks, which are then multiplied in.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& weights, ggml_tensor* mel, ConvFlags flags,
                        const char* prefix, const char* encoder_name, PreEncodeValidMasks* masks);

}  // namespace transcribe::conformer
