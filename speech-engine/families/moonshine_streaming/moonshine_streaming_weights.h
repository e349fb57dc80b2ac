#pragma once
// Handles of the moonshine_streaming model's weight tensors, bound by name from the file's
// metadata.

#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::moonshine_streaming {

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

struct MoonshineStreamingWeights {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* linear_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  std::vector<EncoderLayerWeights> enc_layers;
  ggml_tensor* adapter_pos_emb = nullptr;
  ggml_tensor* adapter_proj = nullptr;  // only with adapter_has_proj
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* lm_head = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
};

// Binds every tensor of the catalogue, each checked for its types and sizes. TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_GGUF_LOAD after the lookup's message for the first missing or wrong one.
transcribe_status bind_tensors(ggml_context* weights_ctx, const MoonshineStreamingHParams& h,
                               MoonshineStreamingWeights& w);

}  // namespace transcribe::moonshine_streaming
