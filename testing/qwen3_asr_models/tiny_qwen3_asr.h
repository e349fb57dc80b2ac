#pragma once
// Tiny qwen3_asr models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level chat tokenizer and the GGUF keys. Keys and tensors stay editable, so
// a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder makes the generated text fixed whatever the audio: attention adds nothing
// (zero output projections), each rigged token's embedding is one axis of the hidden width, and
// the feed-forward turns the axis of the last token into the axis of its successor in `rig`, so
// the tied head predicts that successor.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_qwen3_asr {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

// The token texts of the tiny vocabulary.
inline constexpr char kNewline[] = "\xC4\x8A";
inline constexpr char kAudioStart[] = "<|audio_start|>";
inline constexpr char kAudioEnd[] = "<|audio_end|>";
inline constexpr char kAudioPad[] = "<|audio_pad|>";
inline constexpr char kAsrText[] = "<asr_text>";
inline constexpr char kEos[] = "<|endoftext|>";

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t n_window = 8;  // chunks of 16 frames, two audio tokens each
  std::int32_t max_source_positions = 64;
  std::int32_t enc_layers = 2;
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t ffn_dim = 32;
  std::int32_t channels = 4;  // convolution stack
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 4;
  std::int32_t kv_heads = 2;
  std::int32_t head_dim = 8;
  std::int32_t max_positions = 2048;
  float rope_theta = 10000.0f;
  std::int32_t n_fft = 400;
  std::int32_t hop = 160;
  // Projections; a matrix whose rows are not whole blocks of a quantised type stays F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text); needs at most `hidden` distinct tokens,
  // intermediate >= hidden. Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyQwen3Asr : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
};

// The tokenizer: chat pieces, the words " Guten", " Morgen", "language", " German", " Klingon",
// "hello", and the controls for audio and the transcript marker.
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyQwen3Asr make_tiny_qwen3_asr(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys qwen3_asr_gguf_keys(const TinyQwen3Asr& model, const std::string& variant = "tiny-test");

bool write_qwen3_asr(const std::string& path, const TinyQwen3Asr& model, const GgufKeys& keys);
inline bool write_qwen3_asr(const std::string& path, const TinyQwen3Asr& model) {
  return write_qwen3_asr(path, model, qwen3_asr_gguf_keys(model));
}

// The rig that makes the decoder write "language German<asr_text> Guten Morgen" and stop.
std::vector<std::pair<std::string, std::string>> german_rig();

// The shape of the 0.6B model (128 mels, 18 encoder layers of width 896, 28 decoder layers of
// width 1024, 151936 tokens), for benchmarks on random weights.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_qwen3_asr
