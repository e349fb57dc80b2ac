#pragma once
// Handles of the moonshine model's weight tensors, bound by name from the file's metadata.

#include "speech-engine/families/moonshine/moonshine_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::moonshine {

struct EncoderLayerWeights {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_k_w = nullptr;
  ggml_tensor* attn_v_w = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct DecoderLayerWeights {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  std::vector<EncoderLayerWeights> enc_layers;
  ggml_tensor* token_embd = nullptr;  // also the output projection
  ggml_tensor* dec_final_norm_w = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
};

// Binds every tensor of the catalogue, each checked for its types and sizes. TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_GGUF_LOAD after the lookup's message for the first missing or wrong one.
transcribe_status bind_tensors(ggml_context* weights_ctx, const MoonshineHParams& h, MoonshineWeights& w);

}  // namespace transcribe::moonshine
