#pragma once
// Tiny canary models for tests and benchmarks: a geometry, fixed-seed weights under the family's
// tensor names (stored in the chosen element types, keeping the values the file will really
// hold), a small piece vocabulary with the prompt's special tokens, and the GGUF keys. Keys and
// tensors stay editable, so a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder makes decoding deterministic whatever the audio: every attention and
// feed-forward output is zero, so the hidden state is the normed sum of the token and position
// embeddings; a large position embedding on channel p mod D at position p and a head whose row
// for script[i] is the unit of channel (script_start + i) mod D make position script_start + i
// predict script[i].

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_canary {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

struct Geometry {
  std::int32_t n_mels = 128;  // the encoder runs only 128 bins
  std::int32_t enc_d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t enc_d_ff = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t channels = 4;  // subsampling channels
  std::int32_t enc_layers = 2;
  std::int32_t pos_emb_max_len = 5000;
  bool projection = true;  // "enc.proj.*" and encoder_decoder_proj
  std::int32_t dec_d_model = 16;
  std::int32_t dec_heads = 2;
  std::int32_t dec_d_ff = 32;
  std::int32_t dec_layers = 2;
  std::int32_t max_position = 64;
  std::string activation = "relu";
  std::string prompt_format = "canary2";
  bool single_sp = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::int32_t vocab_size = 24;  // at least Vocab::named
  std::uint32_t seed = 1;
  // Rigged decoder (needs dec_d_model above the script's length). Empty script: random decoder.
  bool rigged = false;
  std::vector<std::int32_t> script;
  std::int32_t script_start = 8;  // the last prompt position: 8 for the nine-token "canary2" prompt
};

// The vocabulary: the end token, the prompt's pieces and tags (languages en, de and fr), word
// pieces (U+2581 marks a word start) and filler pieces.
struct Vocab {
  static constexpr std::int32_t unk = 0;
  static constexpr std::int32_t eos = 1;  // "<|endoftext|>"
  static constexpr std::int32_t space = 2;
  static constexpr std::int32_t start_of_context = 3;
  static constexpr std::int32_t start_of_transcript = 4;
  static constexpr std::int32_t emotion = 5;
  static constexpr std::int32_t en = 6;
  static constexpr std::int32_t de = 7;
  static constexpr std::int32_t fr = 8;
  static constexpr std::int32_t pnc = 9;
  static constexpr std::int32_t nopnc = 10;
  static constexpr std::int32_t noitn = 11;
  static constexpr std::int32_t notimestamp = 12;
  static constexpr std::int32_t nodiarize = 13;
  static constexpr std::int32_t transcribe = 14;
  static constexpr std::int32_t translate = 15;
  static constexpr std::int32_t pad = 16;
  static constexpr std::int32_t hello = 17;  // "▁hello"
  static constexpr std::int32_t world = 18;  // "▁world"
  static constexpr std::int32_t a = 19;      // "▁a"
  static constexpr std::int32_t b = 20;      // "b"
  static constexpr std::int32_t named = 21;
};

struct TinyCanary : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
  std::vector<std::int32_t> token_types;
};

TinyCanary make_tiny_canary(const Geometry& geometry);

// Every key the model's file carries: languages en, de and fr with their ids (general.languages
// adds "es", which has none), the pairs en>de and en>fr.
GgufKeys canary_gguf_keys(const TinyCanary& model, const std::string& variant = "tiny-test");

bool write_canary(const std::string& path, const TinyCanary& model, const GgufKeys& keys);
inline bool write_canary(const std::string& path, const TinyCanary& model) {
  return write_canary(path, model, canary_gguf_keys(model));
}

// A full-sized geometry for benchmarks: 128 mels, a 24-block encoder 1024 wide with 8 heads and
// 256 subsampling channels, a 4-block decoder 1024 wide with 1024 positions, 16384 tokens.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_canary
