#pragma once
// The granite_speech hyper-parameters: every "stt.granite." and "stt.frontend." key of a model
// file, read with exact types in file order and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "granite";

struct GraniteHParams {
  std::string variant;  // the file's "stt.variant", empty when absent
  // encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_hidden = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_head_dim = 0;
  std::int32_t enc_input_dim = 0;
  std::int32_t enc_output_dim = 0;
  std::int32_t enc_ff_mult = 0;
  std::int32_t enc_conv_kernel = 0;
  std::int32_t enc_conv_expansion = 0;
  std::int32_t enc_max_pos_emb = 0;
  std::int32_t enc_context_size = 0;
  std::vector<std::int32_t> cat_hidden_layers;
  // projector
  std::int32_t prj_n_layers = 0;
  std::int32_t prj_hidden = 0;
  std::int32_t prj_intermediate = 0;
  std::int32_t prj_n_heads = 0;
  std::int32_t prj_encoder_hidden = 0;
  std::int32_t prj_cross_attn_frequency = 0;  // read only: every layer cross-attends
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  std::int32_t prj_max_pos_emb = 0;  // read only
  std::string prj_position_embedding_type;
  // decoder
  std::int32_t dec_n_layers = 0;
  std::int32_t dec_hidden = 0;
  std::int32_t dec_intermediate = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  std::int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  std::int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  std::int32_t audio_token_id = 0;  // read only: audio positions carry id 0
  std::int32_t downsample_rate = 0;
  std::int32_t window_size = 0;
  // from the tokenizer
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t pad_id = -1;
  std::int32_t n_vocab = 0;
  // front end
  std::string fe_type;
  std::int32_t fe_num_mels = 0;
  std::int32_t fe_sample_rate = 0;
  std::int32_t fe_n_fft = 0;
  std::int32_t fe_win_length = 0;
  std::int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;  // read only
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode;
  bool fe_center = true;  // read only
  std::string fe_mel_norm;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or refused value.
transcribe_status read_hparams(const gguf_context* gguf, GraniteHParams& h);

// Audio tokens per projector window: window / downsample, 3 when either is not positive.
std::int32_t tokens_per_window(const GraniteHParams& h);

}  // namespace transcribe::granite
