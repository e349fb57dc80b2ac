#pragma once
// The sizes and switches of a funasr_nano file: the SAN-M encoder, the adaptor, the causal
// language-model decoder and the fbank front end, read from the file's keys and checked together.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::funasr_nano {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "funasr_nano";

// The rate the engine hands every family; the front end must run at it.
inline constexpr std::int32_t kSampleRate = 16000;

struct FunAsrNanoHParams {
  std::int32_t enc_n_blocks = 0;  // the first layer included
  std::int32_t enc_tp_blocks = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_d_input = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_d_ff = 0;
  std::int32_t enc_kernel = 0;
  std::int32_t enc_sanm_shift = 0;
  std::string enc_attention_type;
  bool enc_normalize_before = true;

  std::int32_t ad_n_blocks = 0;
  std::int32_t ad_encoder_dim = 0;
  std::int32_t ad_llm_dim = 0;
  std::int32_t ad_pre_ffn_dim = 0;
  std::int32_t ad_block_ffn_dim = 0;
  std::int32_t ad_n_heads = 0;
  std::int32_t ad_d_head = 0;
  float ad_layer_norm_eps = 1e-12f;
  std::string ad_activation;
  std::int32_t ad_downsample_rate = 0;
  bool ad_use_low_frame_rate = true;  // one audio position per 8 stacked frames

  std::int32_t dec_n_layers = 0;
  std::int32_t dec_hidden = 0;
  std::int32_t dec_intermediate = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::int32_t dec_vocab_size = 0;
  std::int32_t dec_max_positions = 0;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  bool dec_tie_word_embeddings = true;
  std::string dec_activation;

  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t tokenizer_vocab = 0;

  std::string fe_type;
  std::int32_t fe_num_mels = 0;
  std::int32_t fe_sample_rate = 0;
  std::int32_t fe_n_fft = 0;
  std::int32_t fe_win_length = 0;
  std::int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  std::string fe_fbank_style;
  float fe_dither = 0.0f;
  bool fe_upscale_samples = true;
  bool fe_snip_edges = true;
  std::int32_t fe_lfr_m = 0;
  std::int32_t fe_lfr_n = 0;
  bool fe_apply_cmvn = false;
};

// Reads every key in file order (the first reader failure is answered), then checks the values
// together. TRANSCRIBE_ERR_INVALID_ARGUMENT for a null handle; TRANSCRIBE_ERR_GGUF_LOAD with a
// message for a refused value.
transcribe_status read_hparams(const gguf_context* gguf, FunAsrNanoHParams& h);

}  // namespace transcribe::funasr_nano
