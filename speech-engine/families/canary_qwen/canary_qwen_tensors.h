#pragma once
// The weight tensors of a canary_qwen file, looked up by name and checked for type and shape
// against the hyperparameters before any data is read.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::canary_qwen {

// The 41 slots of one conformer block; 31 and 32 (the folded batch norm) are made at load.
using CanaryQwenEncLayer = conformer::FamilyLayerWeights;

struct CanaryQwenDecLayer {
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
  ggml_tensor* gate_up = nullptr;  // gate rows then up rows, made at load; the graphs use it
  ggml_tensor* down = nullptr;
};

struct CanaryQwenWeights {
  conformer::PreEncodeWeights pre_encode;  // the ten convolution tensors, then out.weight and out.bias
  std::vector<CanaryQwenEncLayer> enc_layers;
  ggml_tensor* proj_w = nullptr;  // "enc.proj.weight" [d_model, output_dim]
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<CanaryQwenDecLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Finds and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after the message of the first bad tensor.
transcribe_status bind_tensors(ggml_context* ctx, const CanaryQwenHParams& h, CanaryQwenWeights& w);

}  // namespace transcribe::canary_qwen
