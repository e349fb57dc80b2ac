#pragma once
// The weight tensors of a voxtral_realtime file, looked up by name and checked for type and shape
// against the hyperparameters before any data is read.

#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::voxtral_realtime {

struct EncoderLayer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;  // the key projection has no bias
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* down_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // gate rows then up rows, made at load; the graphs use it
  ggml_tensor* ada_1 = nullptr;    // [hidden, ada_hidden]
  ggml_tensor* ada_2 = nullptr;    // [ada_hidden, hidden]
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;  // [3, mels, d]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, d, d], stride 2
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* proj1_w = nullptr;     // [d x downsample, hidden]
  ggml_tensor* proj2_w = nullptr;     // [hidden, hidden]
  ggml_tensor* token_embd = nullptr;  // [hidden, vocab]; also the head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* inv_freq = nullptr;  // [time_embed_dim / 2]
};

// Finds and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after one message for the first bad tensor.
transcribe_status bind_tensors(ggml_context* ctx, const HParams& h, Weights& w);

}  // namespace transcribe::voxtral_realtime
