#pragma once
// The granite_speech_nar hyper-parameters: every "stt.granite_nar." and "stt.frontend." key of a
// model file, read with exact types in file order, then checked so that a file the recognition
// run could not use is refused at load.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite_nar {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "granite_nar";

struct GraniteNarHParams {
  // encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_hidden = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_head_dim = 0;
  std::int32_t enc_input_dim = 0;
  std::int32_t enc_output_dim = 0;
  std::int32_t enc_bpe_output_dim = 0;
  std::int32_t enc_bpe_pool_window = 0;
  std::int32_t enc_bpe_blank_id = 0;
  std::int32_t enc_self_cond_layer = 0;  // read only
  std::int32_t enc_feedforward_mult = 0;
  std::int32_t enc_conv_kernel_size = 0;
  std::int32_t enc_conv_expansion = 0;
  std::int32_t enc_max_pos_emb = 0;
  std::int32_t enc_context_size = 0;
  std::vector<std::int32_t> enc_layer_indices;
  // projector
  std::int32_t prj_n_layers = 0;
  std::int32_t prj_hidden = 0;
  std::int32_t prj_mlp_ratio = 0;
  std::int32_t prj_n_heads = 0;
  std::int32_t prj_encoder_dim = 0;
  std::int32_t prj_num_encoder_layers = 0;
  std::int32_t prj_block_size = 0;
  std::int32_t prj_downsample_rate = 0;
  std::int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true;               // read only
  bool prj_mlp_bias = true;                // read only
  bool scale_projected_embeddings = true;  // read only
  // decoder
  std::int32_t dec_n_layers = 0;
  std::int32_t dec_hidden = 0;
  std::int32_t dec_intermediate = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::string dec_hidden_act;  // read only: the decoder always uses SiLU
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  std::int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;  // read only: the head is always the token embedding
  std::int32_t dec_vocab_size = 0;
  float dec_embedding_multiplier = 0.0f;
  float dec_logits_scaling = 0.0f;
  float dec_attention_multiplier = 0.0f;
  float dec_residual_multiplier = 0.0f;
  std::int32_t bos_id = 0;  // replaced by the tokenizer's at load
  std::int32_t eos_id = 0;  // replaced by the tokenizer's at load
  std::int32_t pad_id = 0;  // read only
  // front end
  std::string fe_type;  // read only
  std::int32_t fe_sample_rate = 0;
  std::int32_t fe_num_mels = 0;
  std::int32_t fe_n_fft = 0;
  std::int32_t fe_win_length = 0;
  std::int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  std::string fe_pad_mode;
  std::string fe_mel_norm;             // read only
  std::vector<std::string> ctc_chars;  // kept, not used by recognition
};

// Reads every key in file order, then checks them. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT
// without a context; TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or
// refused value. A missing or mistyped BPE blank id is logged and read as 0.
transcribe_status read_hparams(const gguf_context* gguf, GraniteNarHParams& h);

// Audio embeddings per projector window: block / downsample, 3 when either is not positive.
std::int32_t queries_per_window(const GraniteNarHParams& h);

}  // namespace transcribe::granite_nar
