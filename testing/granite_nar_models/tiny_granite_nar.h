#pragma once
// Tiny granite_speech_nar models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level tokenizer and the GGUF keys. Keys and tensors stay editable, so a
// test can drop, retype or reshape one before writing the file.
//
// Rigs make the text fixed whatever the audio. The character head can be rigged to hear speech
// everywhere (importance 1) or nothing (importance 0); the BPE head to choose one token in every
// window; the decoder to replace a token by another: attention adds nothing (zero output
// projections), each rigged token's embedding is one axis of the decoder width, and the first
// layer's feed-forward turns the axis of a slot's token into the axis of its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_granite_nar {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

inline constexpr char kEndOfText[] = "<|end_of_text|>";

enum class Hearing { random, speech, silence };

struct Geometry {
  std::int32_t n_mels = 8;  // encoder input 16
  std::int32_t enc_layers = 3;
  std::int32_t enc_hidden = 16;
  std::int32_t enc_heads = 2;
  std::int32_t enc_head_dim = 8;
  std::int32_t ff_mult = 2;
  std::int32_t conv_kernel = 5;
  std::int32_t conv_expansion = 2;
  std::int32_t max_pos_emb = 6;
  std::int32_t context_size = 4;
  std::int32_t ctc_classes = 10;
  std::int32_t bpe_pool_window = 2;
  std::int32_t bpe_blank = 0;  // 0: BPE classes are the tokens shifted by one
  bool bpe_head = true;
  std::vector<std::int32_t> layer_indices{2, -1};
  std::int32_t prj_layers = 1;
  std::int32_t prj_hidden = 16;
  std::int32_t prj_mlp_ratio = 2;
  std::int32_t prj_heads = 2;
  std::int32_t block = 6;
  std::int32_t downsample = 2;  // three audio embeddings per window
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
  std::int32_t n_fft = 400;
  std::int32_t hop = 160;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type table_type = GGML_TYPE_F32;  // prj.query and prj.window_positions
  ggml_type embedding_type = GGML_TYPE_F32;
  // The decoder's projections; GGML_TYPE_COUNT: matrix_type.
  ggml_type decoder_type = GGML_TYPE_COUNT;
  bool keep_values = true;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  Hearing hearing = Hearing::random;
  std::string bpe_rig;  // a token text the BPE head chooses in every window; empty: random head
  // Rigged decoder: pairs (token text, replacement text). Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyGraniteNar : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
  // Classes of the BPE head: the tokens, plus the blank when it is class 0.
  std::int32_t bpe_classes() const;
};

// The byte pieces, the role words, the words " hello" and " world", and eos "<|end_of_text|>".
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyGraniteNar make_tiny_granite_nar(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys granite_nar_gguf_keys(const TinyGraniteNar& model, const std::string& variant = "");

bool write_granite_nar(const std::string& path, const TinyGraniteNar& model, const GgufKeys& keys);
inline bool write_granite_nar(const std::string& path, const TinyGraniteNar& model) {
  return write_granite_nar(path, model, granite_nar_gguf_keys(model));
}

// The byte-level text of a word piece (" hello" -> "\xC4\xA0hello").
std::string piece(const std::string& word);

// Speech everywhere, " hello" from the BPE head, and a decoder that makes it " world".
Geometry hello_world_rig();

// A model of the 2B class (80 mels, a 16-layer encoder of width 1024, a 40-layer decoder of width
// 2048) for benchmarks on random weights; values not kept.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16, ggml_type decoder_type = GGML_TYPE_Q8_0);

}  // namespace test_granite_nar
