#pragma once
// The weight tensors of a granite_speech file, looked up by name in file order and checked for
// type and shape against the hyper-parameters before any data is read.

#include "speech-engine/families/granite/granite_encoder_layer.h"
#include "speech-engine/families/granite/granite_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::granite {

struct GraniteQFormerLayer {
  ggml_tensor* sa_q_w = nullptr;
  ggml_tensor* sa_q_b = nullptr;
  ggml_tensor* sa_k_w = nullptr;
  ggml_tensor* sa_k_b = nullptr;
  ggml_tensor* sa_v_w = nullptr;
  ggml_tensor* sa_v_b = nullptr;
  ggml_tensor* sa_out_w = nullptr;
  ggml_tensor* sa_out_b = nullptr;
  ggml_tensor* norm_sa_w = nullptr;
  ggml_tensor* norm_sa_b = nullptr;
  ggml_tensor* ca_q_w = nullptr;
  ggml_tensor* ca_q_b = nullptr;
  ggml_tensor* ca_k_w = nullptr;  // [E, P]
  ggml_tensor* ca_k_b = nullptr;
  ggml_tensor* ca_v_w = nullptr;  // [E, P]
  ggml_tensor* ca_v_b = nullptr;
  ggml_tensor* ca_out_w = nullptr;
  ggml_tensor* ca_out_b = nullptr;
  ggml_tensor* norm_ca_w = nullptr;
  ggml_tensor* norm_ca_b = nullptr;
  ggml_tensor* ffn_up_w = nullptr;
  ggml_tensor* ffn_up_b = nullptr;
  ggml_tensor* ffn_down_w = nullptr;
  ggml_tensor* ffn_down_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
};

struct GraniteDecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed at load
};

struct GraniteWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  std::vector<GraniteEncoderLayer> enc_layers;
  ggml_tensor* query = nullptr;  // [P, 3, 1]
  ggml_tensor* proj_linear_w = nullptr;
  ggml_tensor* proj_linear_b = nullptr;
  ggml_tensor* qformer_norm_w = nullptr;
  ggml_tensor* qformer_norm_b = nullptr;
  std::vector<GraniteQFormerLayer> qformer_layers;
  ggml_tensor* token_embd = nullptr;
  std::vector<GraniteDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when the embeddings are tied
};

// TRANSCRIBE_OK; TRANSCRIBE_ERR_GGUF_LOAD after the first missing, mistyped or misshapen tensor.
transcribe_status bind_tensors(ggml_context* ctx, const GraniteHParams& h, GraniteWeights& w);

// The head of the logits: the output matrix, or the token embeddings when tied.
inline ggml_tensor* head_matrix(const GraniteWeights& w) { return w.output != nullptr ? w.output : w.token_embd; }

}  // namespace transcribe::granite
