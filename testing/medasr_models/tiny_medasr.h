#pragma once
// Tiny medasr models for tests and benchmarks: a geometry, fixed-seed weights under the family's
// tensor names (stored in the chosen element types, keeping the values the file will really
// hold), raw batch-norm statistics, a Hann window and a non-negative filterbank, a small piece
// vocabulary and every GGUF key in file order. Keys and tensors stay editable, so a test can drop,
// retype or reshape one.
//
// A rigged head decodes the same whatever the audio: a zero projection and a bias that makes one
// class win every frame.

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_medasr {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

struct Geometry {
  std::int32_t n_mels = 16;
  std::int32_t hidden = 16;
  std::int32_t n_heads = 2;
  std::int32_t intermediate = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t sub_kernel = 3;
  std::int32_t sub_channels = 12;
  std::int32_t n_layers = 2;
  std::int32_t n_fft = 512;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  std::int32_t vocab_size = 13;  // the named ids below need at least 10
  std::int32_t max_pos_emb = 5000;
  float rope_theta = 10000.0f;
  float layer_norm_eps = 1e-6f;
  float ff_residual_w0 = 1.0f;
  float ff_residual_w1 = 0.5f;
  float conv_residual_w0 = 1.0f;
  float conv_residual_w1 = 1.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  // Rigged head: the class that wins every frame; -1 for a random head.
  std::int32_t ctc_winner = -1;
};

// The vocabulary: the blank first, three reserved markers, then word pieces (U+2581 marks a word
// start).
struct Vocab {
  static constexpr std::int32_t blank = 0;         // "<epsilon>"
  static constexpr std::int32_t bos = 1;           // "<s>"
  static constexpr std::int32_t eos = 2;           // "</s>"
  static constexpr std::int32_t unk = 3;           // "<unk>"
  static constexpr std::int32_t he = 4;            // "▁he"
  static constexpr std::int32_t llo = 5;           // "llo"
  static constexpr std::int32_t world = 6;         // "▁world"
  static constexpr std::int32_t a = 7;             // "▁a"
  static constexpr std::int32_t b = 8;             // "b"
  static constexpr std::int32_t double_space = 9;  // "▁▁"
};

struct TinyMedAsr : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
};

TinyMedAsr make_tiny_medasr(const Geometry& geometry);

// Every key the model's file carries, in the order the loader reads them.
GgufKeys medasr_gguf_keys(const TinyMedAsr& model, const std::string& variant = "tiny-test");

bool write_medasr(const std::string& path, const TinyMedAsr& model, const GgufKeys& keys);
inline bool write_medasr(const std::string& path, const TinyMedAsr& model) {
  return write_medasr(path, model, medasr_gguf_keys(model));
}

// A geometry of the size the released models have (128 mels, width 512, 8 heads, 17 blocks,
// depthwise kernel 32), for benchmarks.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_medasr
