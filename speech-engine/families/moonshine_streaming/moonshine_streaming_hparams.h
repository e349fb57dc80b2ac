#pragma once
// The moonshine_streaming model's hyperparameters as its GGUF file states them, and their reader
// with the checks that keep the graphs well-formed.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine_streaming {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "moonshine_streaming";

struct MoonshineStreamingHParams {
  std::int32_t enc_n_layers = 0;
  std::int32_t enc_d_model = 0;
  std::int32_t enc_n_heads = 0;
  std::int32_t enc_n_kv_heads = 0;
  std::int32_t enc_head_dim = 0;
  std::int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  std::int32_t frame_len = 0;
  // Two numbers per encoder layer, in encoder frames: left window, right window.
  std::vector<std::int32_t> sliding_windows;
  std::int32_t dec_n_layers = 0;
  std::int32_t dec_d_model = 0;
  std::int32_t dec_n_heads = 0;
  std::int32_t dec_n_kv_heads = 0;
  std::int32_t dec_head_dim = 0;
  std::int32_t dec_ffn_dim = 0;
  std::int32_t max_position_embeddings = 0;
  std::int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = false;
  std::int32_t bos_token_id = -1;
  std::int32_t eos_token_id = -1;
  std::int32_t pad_token_id = -1;
  std::int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  std::int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  std::int32_t sample_rate = 0;
  float cmvn_eps = 1e-6f;
  std::int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;
};

// Reads every key (stopping at the first failure) and validates the whole. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context; TRANSCRIBE_ERR_GGUF_LOAD after the message
// of the key or check that failed.
transcribe_status read_hparams(const gguf_context* gguf, MoonshineStreamingHParams& h);

// Rotated values per decoder head: head_dim · factor truncated, lowest bit cleared.
std::int32_t rotary_dims(std::int32_t head_dim, float factor);

}  // namespace transcribe::moonshine_streaming
