#pragma once
// The voxtral hyperparameters: every "stt.voxtral." and "stt.frontend." key of a model file, read
// with exact types and checked before any tensor is looked at, and the window geometry that cuts
// audio into encoder windows.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::voxtral {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "voxtral";

struct VoxtralHParams {
  // encoder
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_head_dim = 0;
  std::int32_t enc_ffn_dim = 0;
  std::int32_t enc_num_mel_bins = 0;
  std::int32_t max_source_positions = 0;
  std::string enc_activation;
  // projector
  std::int32_t downsample_factor = 0;
  std::int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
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
  std::int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;  // read and type-checked only: the head is always its own tensor
  std::int32_t vocab_size = 0;
  std::int32_t audio_token_id = 0;
  // from the tokenizer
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
transcribe_status read_hparams(const gguf_context* gguf, VoxtralHParams& h);

// How audio is cut for the encoder: every window holds chunk_samples samples (the last padded
// with silence), gives `frames` mel frames and `tokens` audio embeddings.
struct WindowGeometry {
  std::int64_t chunk_samples = 0;
  std::int64_t frames = 0;
  std::int32_t tokens = 0;
};
WindowGeometry window_geometry(const VoxtralHParams& h);

// max(1, ceil(n_samples / chunk_samples)); 1 without a chunk length.
std::int32_t window_count(std::int64_t n_samples, std::int64_t chunk_samples);

}  // namespace transcribe::voxtral
