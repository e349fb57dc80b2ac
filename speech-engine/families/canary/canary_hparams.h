#pragma once
// The canary hyperparameters: every "stt.canary." and "stt.frontend." key of a model file, the
// special-token ids, the languages with their token ids and the translation pairs, read with
// exact types and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::canary {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "canary";

// Ids of the prompt's special tokens; -1 when the file has none.
struct CanarySpecialIds {
  std::int32_t startoftranscript = -1;
  std::int32_t startofcontext = -1;
  std::int32_t endoftext = -1;
  std::int32_t pad = -1;
  std::int32_t nospeech = -1;
  std::int32_t pnc = -1;
  std::int32_t nopnc = -1;
  std::int32_t itn = -1;
  std::int32_t noitn = -1;
  std::int32_t timestamp = -1;
  std::int32_t notimestamp = -1;
  std::int32_t diarize = -1;
  std::int32_t nodiarize = -1;
  std::int32_t spkchange = -1;
  std::int32_t audioseparator = -1;
  std::int32_t transcribe = -1;
  std::int32_t translate = -1;
};

struct CanaryHParams {
  // Encoder.
  std::int32_t enc_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_heads = 0;
  std::int32_t enc_d_ff = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t subsampling_factor = 0;
  std::int32_t subsampling_channels = 0;
  std::int32_t pos_emb_max_len = 0;  // encoder frames; 0 = no limit
  bool use_bias = false;
  // Decoder.
  std::int32_t dec_layers = 0;
  std::int32_t dec_d_model = 0;
  std::int32_t dec_heads = 0;
  std::int32_t dec_d_ff = 0;
  std::int32_t max_position = 0;
  std::int32_t vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  // Tokenizer and prompt.
  bool single_sp = false;
  std::int32_t eos_id = -1;  // resolved at load
  std::string prompt_format;
  CanarySpecialIds special;
  std::vector<std::string> languages;          // codes with a token id
  std::vector<std::int32_t> language_ids;      // parallel to languages
  std::vector<std::string> translation_pairs;  // "source>target"
  // Front end.
  std::string frontend_type;
  std::int32_t num_mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t n_fft = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, CanaryHParams& h);

}  // namespace transcribe::canary
