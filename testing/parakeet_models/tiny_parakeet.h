#pragma once
// Tiny parakeet models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a small piece vocabulary and the GGUF keys. Keys and tensors stay editable, so a
// test can drop, retype or reshape one before writing the file.
//
// A rigged head makes transducer decodes deterministic whatever the audio: the encoder's joint
// projection is zero and the prediction network turns the last token into the next one of a
// script, so the decode emits the script's tokens with the script's durations and then blanks.

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_parakeet {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

// One scripted emission of a rigged head.
struct RigStep {
  std::int32_t token = 0;
  std::int32_t duration = 1;  // TDT only: a value of the duration table
};

struct Geometry {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  std::int32_t n_mels = 16;
  std::int32_t d_model = 16;
  std::int32_t n_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t conv_kernel = 3;
  std::int32_t channels = 4;  // subsampling channels
  std::int32_t n_layers = 2;
  bool use_bias = true;
  bool xscaling = true;
  bool conv_layer_norm = false;
  std::string style = "regular";
  std::int32_t att_left = -1;
  std::int32_t att_right = -1;
  std::int32_t conv_left = -1;
  std::int32_t conv_right = -1;
  // Stream menus and keys; empty or 0 leaves the key out of the file.
  std::vector<std::pair<std::int32_t, std::int32_t>> att_choices;
  std::vector<std::int32_t> chunk_left_choices;
  std::vector<std::int32_t> chunk_chunk_choices;
  std::vector<std::int32_t> chunk_right_choices;
  std::int32_t pre_encode_cache_size = 0;
  std::int32_t drop_extra_pre_encoded = 0;
  std::int32_t sampling_frames_first = 0;
  std::string normalize = "per_feature";
  std::int32_t pred_hidden = 16;
  std::int32_t pred_layers = 1;
  std::int32_t joint_hidden = 17;
  std::string joint_activation = "relu";
  std::vector<std::int32_t> durations{0, 1, 2, 3, 4};
  std::int32_t max_symbols = 10;
  // Random transducer heads: added to the blank's logit, and a gain on the encoder's joint
  // projection, so the audio (not only the last token) decides what is emitted.
  float blank_bias = 0.0f;
  float joint_enc_gain = 1.0f;
  std::int32_t num_prompts = 0;  // 0: no prompt network
  std::int32_t prompt_hidden = 8;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::int32_t vocab_size = 13;  // pieces and the blank; the named ids below need at least 13
  std::uint32_t seed = 1;
  // Rigged transducer head (needs pred_hidden >= the vocabulary and joint_hidden = pred_hidden + 1,
  // one predictor layer and distinct script tokens). Empty: random head.
  bool rigged = false;
  std::vector<RigStep> script;
  std::int32_t blank_duration = 1;  // duration of every blank after the script
};

// The vocabulary: control tokens, a locale tag, word pieces (U+2581 marks a word start) and the
// blank last.
struct Vocab {
  static constexpr std::int32_t unk = 0;
  static constexpr std::int32_t pad = 1;            // a control token
  static constexpr std::int32_t en_us = 2;          // "<en-US>"
  static constexpr std::int32_t he = 3;             // "▁he"
  static constexpr std::int32_t llo = 4;            // "llo"
  static constexpr std::int32_t world = 5;          // "▁world"
  static constexpr std::int32_t a = 6;              // "▁a"
  static constexpr std::int32_t b = 7;              // "b"
  static constexpr std::int32_t space = 8;          // "▁"
  static constexpr std::int32_t double_space = 9;   // "▁▁"
  static constexpr std::int32_t triple_space = 10;  // "▁▁▁"
  static constexpr std::int32_t blank = 12;         // the last id of the default vocabulary
  static constexpr std::int32_t size = 13;
};

struct TinyParakeet : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
  std::vector<std::int32_t> token_types;
};

TinyParakeet make_tiny_parakeet(const Geometry& geometry);

// Every key the model's file carries, prompt dictionary "en-US" -> 0, "hi-IN" -> 1 when prompted.
GgufKeys parakeet_gguf_keys(const TinyParakeet& model, const std::string& variant = "tiny-test");

bool write_parakeet(const std::string& path, const TinyParakeet& model, const GgufKeys& keys);
inline bool write_parakeet(const std::string& path, const TinyParakeet& model) {
  return write_parakeet(path, model, parakeet_gguf_keys(model));
}

// A cache-aware streaming model: chunked_limited attention (4, 3) with the menu (4, 3), (4, 1),
// (4, 0), a causal convolution, plain log features and one first-chunk sampling frame, so every
// chunk lines up with the offline graph's chunks and a stream reproduces the offline encoder.
// Random RNN-T head that blanks on some frames.
Geometry cache_aware_geometry();

// A buffered streaming model: chunked_limited_with_rc with the menus L 0, 2, 4; C 0, 1, 2;
// R 0, 1, 2 (encoder frames). Random RNN-T head that blanks on some frames.
Geometry buffered_geometry();

// The default geometry of the 0.6B TDT model (128 mels, width 1024, 8 heads, 24 blocks, 256
// subsampling channels, 640-wide predictor and joint, 1025 tokens), for benchmarks.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_parakeet
