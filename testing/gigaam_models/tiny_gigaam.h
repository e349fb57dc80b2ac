#pragma once
// Tiny gigaam models for tests and benchmarks: a geometry, fixed-seed weights under the family's
// tensor names (stored in the chosen element types, keeping the values the file will really
// hold), a Hann window and a non-negative filterbank, a small piece vocabulary and every GGUF key
// in file order. Keys and tensors stay editable, so a test can drop, retype or reshape one.
//
// Rigged heads decode the same whatever the audio. RNN-T: the encoder's joint projection is zero
// and the prediction after token a selects the next scripted token, then the blank; a script whose
// last token repeats the one before it loops on that token and never emits the blank. CTC: a zero
// weight and a bias that makes one class win every frame.

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_gigaam {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

struct Geometry {
  std::string head = "rnnt";  // "rnnt" or "ctc"
  std::int32_t n_mels = 16;
  std::int32_t d_model = 16;
  std::int32_t n_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t subs_kernel = 3;
  std::int32_t n_layers = 2;
  std::int32_t n_fft = 512;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  std::int32_t pred_hidden = 16;
  std::int32_t joint_hidden = 17;
  std::int32_t vocab_size = 13;  // pieces and the blank, last; the named ids below need at least 13
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  // Rigged RNN-T head (needs pred_hidden >= vocab_size and joint_hidden = pred_hidden + 1).
  bool rigged = false;
  std::vector<std::int32_t> script;
  // Rigged CTC head: the class that wins every frame; -1 for a random head.
  std::int32_t ctc_winner = -1;
};

// The vocabulary: word pieces (U+2581 marks a word start) and the blank last.
struct Vocab {
  static constexpr std::int32_t unk = 0;
  static constexpr std::int32_t he = 1;            // "▁he"
  static constexpr std::int32_t llo = 2;           // "llo"
  static constexpr std::int32_t world = 3;         // "▁world"
  static constexpr std::int32_t a = 4;             // "▁a"
  static constexpr std::int32_t b = 5;             // "b"
  static constexpr std::int32_t double_space = 6;  // "▁▁"
  static constexpr std::int32_t blank = 12;        // the last id of the default vocabulary
};

struct TinyGigaam : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
};

TinyGigaam make_tiny_gigaam(const Geometry& geometry);

// Every key the model's file carries, in the order the loader reads them (head keys of the
// geometry's head kind only).
GgufKeys gigaam_gguf_keys(const TinyGigaam& model, const std::string& variant = "tiny-test");

bool write_gigaam(const std::string& path, const TinyGigaam& model, const GgufKeys& keys);
inline bool write_gigaam(const std::string& path, const TinyGigaam& model) {
  return write_gigaam(path, model, gigaam_gguf_keys(model));
}

// A geometry of the size the released models have (64 mels, width 768, 16 heads, 16 blocks), for
// benchmarks.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_gigaam
