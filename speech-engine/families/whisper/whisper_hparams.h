#pragma once
// The hyperparameters of a whisper model: network geometry, decoder token ids, front-end settings
// and the capability flags the file states. Filled from GGUF keys by read_hparams, or by the
// legacy-file importer from the old header.

#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::whisper {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "whisper";

// A window of a model whose file gives no front-end sizes: 30 s of 16 kHz audio in 10 ms frames.
inline constexpr std::int32_t kDefaultWindowSamples = 480000;
inline constexpr std::int32_t kDefaultWindowFrames = 3000;

struct WhisperHParams {
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_ffn_dim = 0;
  std::int32_t enc_num_mel_bins = 0;
  std::int32_t enc_max_source_positions = 0;
  std::string enc_activation;

  std::int32_t dec_n_layers = 0;
  std::int32_t dec_d_model = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_ffn_dim = 0;
  std::int32_t dec_max_target_positions = 0;
  std::int32_t dec_vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;

  std::int32_t decoder_start_token_id = -1;
  std::int32_t no_timestamps_token_id = -1;
  std::int32_t sot_token_id = -1;
  std::int32_t transcribe_token_id = -1;
  std::int32_t translate_token_id = -1;
  std::int32_t prev_sot_token_id = -1;
  std::vector<std::int32_t> suppress_tokens;
  std::vector<std::int32_t> begin_suppress_tokens;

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

  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// Reads every key, then checks the geometry and the front-end settings this family can run.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context, TRANSCRIBE_ERR_GGUF_LOAD after one message
// for the first failure, TRANSCRIBE_OK otherwise.
transcribe_status read_hparams(const gguf_context* gguf, WhisperHParams& out);

// An optional ARRAY of INT32: absent leaves `out` as it is, present replaces it; any other type
// gives TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV %s has wrong type (expected int32 array)".
transcribe_status read_i32_list(const gguf_context* gguf, const char* key, const char* label,
                                std::vector<std::int32_t>& out);

}  // namespace transcribe::whisper
