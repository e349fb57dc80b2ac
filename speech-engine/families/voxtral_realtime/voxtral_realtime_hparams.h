#pragma once
// The voxtral_realtime hyperparameters: every "stt.voxtral_realtime." and "stt.frontend." key of a
// model file, read with exact types and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::voxtral_realtime {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "voxtral_realtime";

// Slots of the streaming encoder cache, and the most encoder frames one chunk may add.
inline constexpr std::int32_t kEncoderCacheSlots = 1536;
inline constexpr std::int32_t kEncoderChunkFrames = 512;

struct HParams {
  // encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_n_kv_heads = 0;
  std::int32_t enc_head_dim = 0;
  std::int32_t enc_ffn_dim = 0;
  std::int32_t enc_num_mel_bins = 0;
  std::int32_t enc_max_positions = 0;  // rotary context
  std::int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  // projector
  std::int32_t downsample_factor = 0;
  std::int32_t proj_input_dim = 0;
  std::int32_t audio_length_per_tok = 0;
  std::string proj_hidden_act;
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
  std::int32_t dec_sliding_window = 0;
  std::int32_t dec_max_position = 0;
  bool tie_word_embeddings = true;
  std::int32_t vocab_size = 0;
  // delay conditioning
  std::int32_t default_delay_tokens = 0;
  float time_embed_theta = 0.0f;  // read and type-checked only
  std::int32_t time_embed_dim = 0;
  std::int32_t ada_hidden = 0;
  std::int32_t streaming_pad_id = 32;
  // from the tokenizer
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t teacher_fill_id = -1;  // never read from the file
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
  float fe_global_log_mel_max = 1.5f;
  float fe_dither = 0.0f;  // read and type-checked only
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 8000.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;               // read and type-checked only
  std::string fe_mel_norm = "slaney";  // read and type-checked only

  // Samples one audio token covers.
  std::int64_t samples_per_token() const { return std::int64_t{audio_length_per_tok} * fe_hop_length; }
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, HParams& h);

// Encoder frames of T_mel mel frames, and the audio tokens they give (0 below 5 mel frames).
std::int32_t encoder_frames(std::int64_t n_mel_frames);
std::int32_t audio_tokens(std::int64_t n_mel_frames, std::int32_t downsample);

}  // namespace transcribe::voxtral_realtime
