#pragma once
// Tiny granite_speech models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level tokenizer with the role and audio controls, and the GGUF keys. Keys
// and tensors stay editable, so a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder makes the generated text fixed whatever the audio: attention adds nothing
// (zero output projections), each rigged token's embedding and head row is one axis of the
// decoder width, and the first layer's feed-forward turns the axis of the last token into the
// axis of its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_granite {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

inline constexpr char kAudio[] = "<|audio|>";
inline constexpr char kEndOfText[] = "<|end_of_text|>";
inline constexpr char kPad[] = "<|pad|>";
inline constexpr char kStartOfRole[] = "<|start_of_role|>";
inline constexpr char kEndOfRole[] = "<|end_of_role|>";

struct Geometry {
  std::int32_t n_mels = 8;  // encoder input 16
  std::int32_t enc_layers = 3;
  std::int32_t enc_hidden = 16;
  std::int32_t enc_heads = 2;
  std::int32_t ff_mult = 2;
  std::int32_t conv_kernel = 5;
  std::int32_t conv_expansion = 2;
  std::int32_t max_pos_emb = 6;
  std::int32_t context_size = 4;
  std::int32_t ctc_classes = 10;
  std::vector<std::int32_t> cat_hidden_layers{2};
  std::int32_t prj_layers = 1;
  std::int32_t prj_hidden = 16;
  std::int32_t prj_intermediate = 32;
  std::int32_t prj_heads = 2;
  std::int32_t window = 6;
  std::int32_t downsample = 2;  // three audio tokens per window
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 2;
  std::int32_t kv_heads = 1;
  std::int32_t head_dim = 8;
  std::int32_t max_positions = 2048;
  float rope_theta = 10000.0f;
  float embedding_multiplier = 1.5f;
  float attention_multiplier = 0.3f;
  float residual_multiplier = 0.8f;
  float logits_scaling = 2.0f;
  bool tied = false;
  std::int32_t n_fft = 400;
  std::int32_t hop = 160;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
  // The decoder's projections; GGML_TYPE_COUNT: matrix_type.
  ggml_type decoder_type = GGML_TYPE_COUNT;
  bool keep_values = true;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text). Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyGranite : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
};

// The byte pieces, the role words, the words " hello", " world", " [T:45]", " [T:82]", the
// controls "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>" and eos
// "<|end_of_text|>".
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyGranite make_tiny_granite(const Geometry& geometry);

// Every key the model's file carries, a chat template naming the role controls included.
GgufKeys granite_gguf_keys(const TinyGranite& model, const std::string& variant = "");

bool write_granite(const std::string& path, const TinyGranite& model, const GgufKeys& keys);
inline bool write_granite(const std::string& path, const TinyGranite& model) {
  return write_granite(path, model, granite_gguf_keys(model));
}

// The byte-level text of a word piece (" hello" -> "\xC4\xA0hello").
std::string piece(const std::string& word);

// The rig that makes a transcription write " hello world".
std::vector<std::pair<std::string, std::string>> hello_rig();
// The rig that writes " hello [T:45] world [T:82]".
std::vector<std::pair<std::string, std::string>> timestamp_rig();
// A rig that never ends: " hello" and " world" follow each other.
std::vector<std::pair<std::string, std::string>> endless_rig();

// A speech model of the 2B class (80 mels, a 16-layer encoder of width 1024, a 40-layer decoder
// of width 2048) for benchmarks on random weights; values not kept.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16, ggml_type decoder_type = GGML_TYPE_Q8_0);

}  // namespace test_granite
