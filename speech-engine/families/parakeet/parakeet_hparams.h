#pragma once
// The parakeet hyperparameters: every "stt.parakeet." and "stt.frontend." key of a model file,
// read with exact types and checked before any tensor is looked at, so a bad file is refused
// with one message instead of failing somewhere inside a graph.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::parakeet {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "parakeet";

enum HeadKind : std::int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };

enum AttContextStyle : std::int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedWithRc = 2 };

struct ParakeetHParams {
  std::int32_t head_kind = kHeadTdt;
  std::int32_t n_layers = 0;
  std::int32_t d_model = 0;
  std::int32_t n_heads = 0;
  std::int32_t d_ff = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t subsampling_factor = 0;
  std::int32_t subsampling_channels = 0;
  std::int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  std::int32_t att_context_left = -1;
  std::int32_t att_context_right = -1;
  std::vector<std::pair<std::int32_t, std::int32_t>> att_context_size_choices;
  std::vector<std::int32_t> att_chunk_left_choices;
  std::vector<std::int32_t> att_chunk_chunk_choices;
  std::vector<std::int32_t> att_chunk_right_choices;
  std::int32_t att_context_style = kStyleRegular;
  std::int32_t conv_context_left = -1;
  std::int32_t conv_context_right = -1;
  bool conv_norm_is_layer_norm = false;
  std::int32_t pre_encode_cache_size = 0;
  std::int32_t drop_extra_pre_encoded = 0;
  std::int32_t sampling_frames_first = 0;
  std::int32_t pred_hidden = 0;
  std::int32_t pred_layers = 0;
  std::int32_t pred_vocab = 0;
  std::int32_t joint_hidden = 0;
  std::int32_t joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<std::int32_t> tdt_durations;
  std::int32_t max_symbols = 10;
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
  std::int32_t n_classes = 0;  // CTC only; taken from head.ctc.weight
  bool prompt_enabled = false;
  std::int32_t num_prompts = 0;
  std::int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<std::int32_t> prompt_indices;
  std::int32_t prompt_auto_id = -1;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* gguf, ParakeetHParams& h);

// An optional INT32 array: absent empties the list.
transcribe_status read_int32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out);

// The chunk length of a chunked attention mask: att_context_right + 1. Files whose chunked style
// leaves it undefined are refused at load, so callers may divide by it.
inline std::int32_t chunk_length(const ParakeetHParams& h) { return h.att_context_right + 1; }

// Milliseconds of audio per encoder frame.
double frame_ms(const ParakeetHParams& h);

}  // namespace transcribe::parakeet
