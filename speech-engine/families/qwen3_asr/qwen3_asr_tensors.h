#pragma once
// The weight tensors of a qwen3_asr file, looked up by name and checked for type and shape
// against the hyperparameters before any data is read.

#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::qwen3_asr {

struct QwenAsrEncLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct QwenAsrDecLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // gate rows then up rows, made at load; the graphs use it
};

struct QwenAsrWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  std::vector<QwenAsrEncLayer> enc_layers;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<QwenAsrDecLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Finds and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after one message for the first bad tensor.
transcribe_status bind_tensors(ggml_context* ctx, const QwenAsrHParams& h, QwenAsrWeights& w);

}  // namespace transcribe::qwen3_asr
