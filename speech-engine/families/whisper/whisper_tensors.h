#pragma once
// The weight catalogue of a whisper model: every tensor by its engine name, with the element
// types the graphs can compute with and the sizes the hyperparameters imply. Binding checks each
// one, so a wrong file is refused at load instead of producing garbage later. Also the log-mel
// front end built from the hyperparameters.

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/families/whisper/whisper_hparams.h"

#include "ggml.h"

#include <optional>
#include <vector>

namespace transcribe::whisper {

struct WhisperEncoderLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_q_b = nullptr;
  ggml_tensor* attn_k_w = nullptr;
  ggml_tensor* attn_v_w = nullptr;
  ggml_tensor* attn_v_b = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct WhisperDecoderLayer {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct WhisperTensors {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* enc_conv0_w = nullptr;
  ggml_tensor* enc_conv0_b = nullptr;
  ggml_tensor* enc_conv1_w = nullptr;
  ggml_tensor* enc_conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  ggml_tensor* enc_final_norm_b = nullptr;
  std::vector<WhisperEncoderLayer> enc_layers;
  ggml_tensor* dec_token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* dec_final_norm_b = nullptr;
  std::vector<WhisperDecoderLayer> dec_layers;
};

// The element types a projection or embedding matrix may have, in the order a type-mismatch
// message lists them.
inline constexpr ggml_type kMatrixTypes[] = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};

// Looks every catalogue tensor up in `weights` in catalogue order and checks its type and sizes.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context; TRANSCRIBE_ERR_GGUF_LOAD at the first missing
// or mismatching tensor (the members bound so far stay set); TRANSCRIBE_OK when all are bound.
transcribe_status bind_tensors(ggml_context* weights, const WhisperHParams& hparams, WhisperTensors& out);

// Builds the model's log-mel front end into `frontend` (replacing one already there). Both
// vectors are moved from, on success and on failure. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD for
// a normalisation this family cannot produce.
transcribe_status init_frontend(const WhisperHParams& hparams, std::vector<float>& filterbank,
                                std::vector<float>& window, std::optional<MelFrontend>& frontend);

}  // namespace transcribe::whisper
