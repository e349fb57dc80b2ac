#pragma once
// The weight tensors of a granite_speech_nar file, looked up by name in file order and checked
// for type and shape against the hyper-parameters before any data is read.

#include "speech-engine/families/granite/granite_encoder_layer.h"
#include "speech-engine/families/granite_nar/granite_nar_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::granite_nar {

struct GraniteNarProjectorLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* o_w = nullptr;
  ggml_tensor* o_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;  // [P, P x mlp_ratio]
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;  // [P x mlp_ratio, P]
  ggml_tensor* fc2_b = nullptr;
};

struct GraniteNarDecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

struct GraniteNarWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  ggml_tensor* ctc_bpe_w = nullptr;  // null without a BPE head
  ggml_tensor* ctc_bpe_b = nullptr;
  std::vector<granite::GraniteEncoderLayer> enc_layers;
  std::vector<ggml_tensor*> prj_layer_norm_w;  // one per captured layer
  std::vector<ggml_tensor*> prj_layer_norm_b;
  ggml_tensor* layer_projector_w = nullptr;
  ggml_tensor* layer_projector_b = nullptr;
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* out_norm_b = nullptr;
  ggml_tensor* out_linear_w = nullptr;
  ggml_tensor* out_linear_b = nullptr;
  ggml_tensor* query = nullptr;             // [P, block / downsample, 1]
  ggml_tensor* window_positions = nullptr;  // [P, block, 1]
  std::vector<GraniteNarProjectorLayer> prj_layers;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<GraniteNarDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF_LOAD after
// the first missing, mistyped or misshapen tensor.
transcribe_status bind_tensors(ggml_context* ctx, const GraniteNarHParams& h, GraniteNarWeights& w);

}  // namespace transcribe::granite_nar
