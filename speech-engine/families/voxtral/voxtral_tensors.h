#pragma once
// The weight tensors of a voxtral file, looked up by name and checked for type and shape against
// the hyperparameters before any data is read.

#include "speech-engine/families/voxtral/voxtral_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::voxtral {

struct VoxtralEncoderLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;  // the key projection has no bias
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

struct VoxtralDecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // gate rows then up rows, made at load; the graphs use it
};

struct VoxtralWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, mels, d]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, d, d], stride 2
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;  // [d, max_source_positions]
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  std::vector<VoxtralEncoderLayer> enc_layers;
  ggml_tensor* proj1_w = nullptr;  // [d x downsample, H]
  ggml_tensor* proj2_w = nullptr;  // [H, H]
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;  // the head, never tied to the embedding
  std::vector<VoxtralDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Finds and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after one message for the first bad tensor.
transcribe_status bind_tensors(ggml_context* ctx, const VoxtralHParams& h, VoxtralWeights& w);

}  // namespace transcribe::voxtral
