#pragma once
// Binding one SAN-M layer's 13 tensors by name out of a model's weight context, each checked for
// its element types and exact shape.

#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <cstdint>
#include <initializer_list>

namespace transcribe::sensevoice {

// The element types a projection may be stored in.
inline constexpr std::initializer_list<ggml_type> kSanmMatrixTypes = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds "<prefix>.norm_attn.weight" … "<prefix>.ffn.fc2.bias" for a layer of input width d_in.
// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after the tensor check's message (which begins with
// `label`) at the first tensor that is missing or does not fit.
transcribe_status bind_sanm_layer(ggml_context* ctx, const char* prefix, std::int64_t d_in, std::int64_t d_model,
                                  std::int64_t d_ff, std::int64_t kernel_size, SanmLayerWeights& w, const char* label);

}  // namespace transcribe::sensevoice
