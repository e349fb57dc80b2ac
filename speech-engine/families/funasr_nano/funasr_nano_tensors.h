#pragma once
// The tensors of a funasr_nano file: the SAN-M encoder stacks, the adaptor's projections and
// transformer blocks, and the decoder's embedding, layers and final norm. Handles point into the
// model's weight context.

#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <vector>

namespace transcribe::funasr_nano {

struct FunAsrNanoAdaptorBlock {
  ggml_tensor* norm_attn_weight = nullptr;
  ggml_tensor* norm_attn_bias = nullptr;
  ggml_tensor* q_weight = nullptr;
  ggml_tensor* q_bias = nullptr;
  ggml_tensor* k_weight = nullptr;
  ggml_tensor* k_bias = nullptr;
  ggml_tensor* v_weight = nullptr;
  ggml_tensor* v_bias = nullptr;
  ggml_tensor* out_weight = nullptr;
  ggml_tensor* out_bias = nullptr;
  ggml_tensor* norm_ffn_weight = nullptr;
  ggml_tensor* norm_ffn_bias = nullptr;
  ggml_tensor* fc1_weight = nullptr;
  ggml_tensor* fc1_bias = nullptr;
  ggml_tensor* fc2_weight = nullptr;
  ggml_tensor* fc2_bias = nullptr;
};

struct FunAsrNanoDecoderLayer {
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
  ggml_tensor* gate_up = nullptr;  // packed at load, not in the file
};

struct FunAsrNanoWeights {
  sensevoice::SanmLayerWeights encoders0;
  std::vector<sensevoice::SanmLayerWeights> encoders;  // enc_n_blocks - 1
  ggml_tensor* after_norm_weight = nullptr;
  ggml_tensor* after_norm_bias = nullptr;
  std::vector<sensevoice::SanmLayerWeights> tp_encoders;
  ggml_tensor* tp_norm_weight = nullptr;
  ggml_tensor* tp_norm_bias = nullptr;
  ggml_tensor* linear1_weight = nullptr;
  ggml_tensor* linear1_bias = nullptr;
  ggml_tensor* linear2_weight = nullptr;
  ggml_tensor* linear2_bias = nullptr;
  std::vector<FunAsrNanoAdaptorBlock> adaptor_blocks;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<FunAsrNanoDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Binds one adaptor block "<prefix>.norm_attn.weight" … "<prefix>.ffn.fc2.bias" of width D and
// feed-forward width Fb. TRANSCRIBE_ERR_GGUF_LOAD after the tensor check's message.
transcribe_status bind_adaptor_block(ggml_context* ctx, const char* prefix, std::int64_t D, std::int64_t Fb,
                                     FunAsrNanoAdaptorBlock& block);

// Binds every tensor in file order, stopping at the first that is missing or does not fit.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context, TRANSCRIBE_ERR_GGUF_LOAD for any failure.
transcribe_status bind_tensors(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w);

}  // namespace transcribe::funasr_nano
