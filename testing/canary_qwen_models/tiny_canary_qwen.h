#pragma once
// Tiny canary_qwen models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level chat tokenizer and the GGUF keys. Keys and tensors stay editable, so
// a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder (the qwen3_asr writer's) makes the generated text fixed whatever the audio:
// attention adds nothing and the feed-forward turns the last token into its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_canary_qwen {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

// The placeholder of one audio frame, and the end token.
inline constexpr char kAudioLocator[] = "<|audio_pad|>";
inline constexpr char kEos[] = "<|endoftext|>";
inline constexpr char kNewline[] = "\xC4\x8A";

struct Geometry {
  std::int32_t enc_layers = 2;
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t channels = 4;  // subsampling channels
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 4;
  std::int32_t kv_heads = 2;
  std::int32_t head_dim = 4;  // dec_heads x head_dim = hidden
  std::int32_t max_positions = 2048;
  float rope_theta = 10000.0f;
  std::int32_t n_fft = 512;
  std::int32_t win_length = 400;
  std::int32_t hop = 160;
  ggml_type matrix_type = GGML_TYPE_F32;  // every matrix (rows must be whole blocks)
  ggml_type conv_type = GGML_TYPE_F32;    // every convolution kernel: F32 or F16
  ggml_type embedding_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text); at most `hidden` distinct tokens,
  // intermediate >= hidden. Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyCanaryQwen : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
};

TinyCanaryQwen make_tiny_canary_qwen(const Geometry& geometry);

// Every key the model's file carries; the locator stored as UINT32.
GgufKeys canary_qwen_gguf_keys(const TinyCanaryQwen& model, const std::string& variant = "tiny-test");

bool write_canary_qwen(const std::string& path, const TinyCanaryQwen& model, const GgufKeys& keys);
inline bool write_canary_qwen(const std::string& path, const TinyCanaryQwen& model) {
  return write_canary_qwen(path, model, canary_qwen_gguf_keys(model));
}

// The rig that makes the decoder write " Guten Morgen" after the prompt and stop.
std::vector<std::pair<std::string, std::string>> guten_morgen_rig();

// The shape of the full model (a 32-block conformer 1024 wide, a 28-layer decoder 2048 wide with
// 16 query and 8 key/value heads, 151936 tokens), for benchmarks on random weights.
// `dec_layers` may be lowered to keep a benchmark's memory in bounds.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_canary_qwen
