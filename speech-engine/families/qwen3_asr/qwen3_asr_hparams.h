#pragma once
// The qwen3_asr hyperparameters: every "stt.qwen3_asr." and "stt.frontend." key of a model file,
// read with exact types and checked before any tensor is looked at, and the language table that
// renders a hint and reads the detected language back.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace transcribe::qwen3_asr {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "qwen3_asr";

struct QwenAsrHParams {
  // encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_ffn_dim = 0;
  std::int32_t enc_num_mel_bins = 0;
  std::int32_t enc_downsample_hidden = 0;  // channels of the convolution stack
  std::int32_t enc_output_dim = 0;
  std::int32_t enc_max_source_positions = 0;
  std::int32_t enc_n_window = 0;
  std::int32_t enc_n_window_infer = 0;
  std::int32_t enc_conv_chunksize = 0;
  std::string enc_activation;
  // decoder
  std::int32_t dec_n_layers = 0;
  std::int32_t dec_hidden_size = 0;
  std::int32_t dec_intermediate_size = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  std::int32_t mrope_section_t = 0;
  std::int32_t mrope_section_h = 0;
  std::int32_t mrope_section_w = 0;
  bool mrope_interleaved = true;
  std::int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  std::int32_t vocab_size = 0;
  // token ids
  std::int32_t audio_token_id = 0;
  std::int32_t audio_start_token_id = 0;
  std::int32_t audio_end_token_id = 0;
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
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
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode;
  bool fe_center = true;
  std::string fe_mel_norm;
  std::int32_t fe_chunk_length = 0;
  std::int32_t fe_n_samples = 0;
  std::int32_t fe_nb_max_frames = 0;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, QwenAsrHParams& h);

// The length left after three convolutions of kernel 3, stride 2 and padding 1.
inline std::int32_t c3(std::int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

// The language table: code to the name the model writes before its transcript.
struct LanguageName {
  const char* code;
  const char* name;
};
// The name of a code (exact match), or null.
const char* language_name(std::string_view code);
// The code of a name (exact match), or null.
const char* language_code(std::string_view name);

}  // namespace transcribe::qwen3_asr
