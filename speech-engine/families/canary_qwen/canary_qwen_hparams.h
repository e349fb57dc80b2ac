#pragma once
// The canary_qwen hyperparameters: every "stt.canary_qwen." and "stt.frontend." key of a model
// file, read with exact types and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::canary_qwen {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "canary_qwen";

struct CanaryQwenHParams {
  // conformer encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_d_ff = 0;
  std::int32_t enc_conv_kernel = 0;
  std::int32_t enc_subsampling_factor = 0;
  std::int32_t enc_subsampling_channels = 0;
  std::int32_t enc_pos_emb_max_len = 0;  // stored, not used
  // projector
  std::int32_t perception_output_dim = 0;  // 0 in the file: the decoder width
  std::int32_t audio_locator_id = -1;
  // language-model decoder
  std::int32_t dec_n_layers = 0;
  std::int32_t dec_hidden_size = 0;
  std::int32_t dec_intermediate_size = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::int32_t dec_max_position_embeddings = 0;
  std::int32_t dec_vocab_size = 0;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  bool dec_tie_word_embeddings = true;  // read, changes nothing: the head is the embedding
  // from the tokenizer
  std::int32_t n_vocab = 0;
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  // front end
  std::int32_t fe_sample_rate = 0;
  std::int32_t fe_num_mels = 0;
  std::int32_t fe_n_fft = 0;
  std::int32_t fe_win_length = 0;
  std::int32_t fe_hop_length = 0;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode;
  std::string fe_normalize;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, CanaryQwenHParams& h);

}  // namespace transcribe::canary_qwen
