#pragma once
// The cohere hyperparameters: every "stt.cohere." and "stt.frontend." key of a model file, read
// with exact types and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::cohere {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "cohere";

struct CohereHParams {
  std::int32_t enc_layers = 0;
  std::int32_t d_model = 0;
  std::int32_t enc_heads = 0;
  std::int32_t d_ff = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t subsampling_factor = 0;
  std::int32_t subsampling_channels = 0;
  std::int32_t pos_emb_max_len = 0;  // encoder frames; 0 = no limit
  bool use_bias = true;
  std::int32_t dec_layers = 0;
  std::int32_t hidden = 0;
  std::int32_t dec_heads = 0;
  std::int32_t inner = 0;
  std::int32_t max_seq_len = 0;
  std::string activation;
  std::int32_t decoder_start_token_id = 0;
  std::int32_t eos_token_id = -1;  // from the tokenizer
  bool log_softmax = true;
  bool tied_weights = true;
  std::string frontend_type;
  std::string window;
  std::string normalize;
  std::int32_t num_mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t n_fft = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, CohereHParams& h);

}  // namespace transcribe::cohere
