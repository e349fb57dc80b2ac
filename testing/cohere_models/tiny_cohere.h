#pragma once
// Tiny cohere models for tests and benchmarks: a geometry, fixed-seed weights under the family's
// tensor names (stored in the chosen element types, keeping the values the file will really
// hold), a small piece vocabulary with the prompt's special tokens, and the GGUF keys. Keys and
// tensors stay editable, so a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder makes decoding deterministic whatever the audio: every attention and
// feed-forward output is zero, so the hidden state is the normed sum of the token and position
// embeddings; a large position embedding on one channel per position and the scripted token's
// unit on that channel make the token fed at position 9 + i predict script[i].

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_cohere {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

struct Geometry {
  std::int32_t n_mels = 128;  // the encoder runs only 128 bins
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t channels = 4;  // subsampling channels
  std::int32_t enc_layers = 2;
  std::int32_t pos_emb_max_len = 5000;
  std::int32_t hidden = 16;
  std::int32_t dec_heads = 2;
  std::int32_t inner = 32;
  std::int32_t dec_layers = 2;
  std::int32_t max_seq_len = 64;
  std::string activation = "relu";
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::int32_t vocab_size = 20;  // at least Vocab::named
  std::uint32_t seed = 1;
  // Rigged decoder (needs hidden above the script's length). Empty script: random decoder.
  bool rigged = false;
  std::vector<std::int32_t> script;
};

// The vocabulary: the end token, the prompt's pieces and tags ("<|en|>" and "<|fr|>" only), word
// pieces (U+2581 marks a word start) and filler pieces.
struct Vocab {
  static constexpr std::int32_t unk = 0;
  static constexpr std::int32_t eos = 1;    // "<|endoftext|>"
  static constexpr std::int32_t space = 2;  // "▁", the prompt's first token
  static constexpr std::int32_t start_of_context = 3;
  static constexpr std::int32_t start_of_transcript = 4;
  static constexpr std::int32_t emotion = 5;
  static constexpr std::int32_t en = 6;
  static constexpr std::int32_t fr = 7;
  static constexpr std::int32_t pnc = 8;
  static constexpr std::int32_t noitn = 9;
  static constexpr std::int32_t notimestamp = 10;
  static constexpr std::int32_t nodiarize = 11;
  static constexpr std::int32_t hello = 12;  // "▁hello"
  static constexpr std::int32_t world = 13;  // "▁world"
  static constexpr std::int32_t a = 14;      // "▁a"
  static constexpr std::int32_t b = 15;      // "b"
  static constexpr std::int32_t named = 16;
};

struct TinyCohere : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
  std::vector<std::int32_t> token_types;
};

TinyCohere make_tiny_cohere(const Geometry& geometry);

// Every key the model's file carries (languages en and fr).
GgufKeys cohere_gguf_keys(const TinyCohere& model, const std::string& variant = "tiny-test");

bool write_cohere(const std::string& path, const TinyCohere& model, const GgufKeys& keys);
inline bool write_cohere(const std::string& path, const TinyCohere& model) {
  return write_cohere(path, model, cohere_gguf_keys(model));
}

// A full-sized geometry for benchmarks: 128 mels, a 24-block encoder 1024 wide with 8 heads and
// 256 subsampling channels, an 8-block decoder 1024 wide with 1024 positions, 16384 tokens.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_cohere
