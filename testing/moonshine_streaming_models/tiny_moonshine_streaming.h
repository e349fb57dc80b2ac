#pragma once
// Tiny moonshine_streaming models for tests and benchmarks: a geometry, fixed-seed weights under
// the family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a small piece vocabulary and the GGUF keys, all editable before the file is
// written.
//
// A rigged decoder makes decoding deterministic whatever the audio: the attention outputs are
// zero, the token embedding and the output head are one-hot, and the feed-forward block moves the
// one-hot of a token to the one-hot of its successor in a script, so greedy decoding emits the
// script and then the end token (or, endless, cycles through the script for ever).

#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_moonshine_streaming {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

struct Geometry {
  std::int32_t enc_d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t enc_head_dim = 8;  // enc_heads × enc_head_dim may stay below enc_d_model
  std::int32_t enc_layers = 2;
  std::int32_t enc_ffn = 32;
  std::int32_t frame_len = 40;                            // samples per input frame; an encoder frame is four of them
  std::vector<std::int32_t> sliding_windows{4, 2, 3, 1};  // left, right per encoder layer
  std::int32_t dec_d_model = 16;
  std::int32_t dec_heads = 2;
  std::int32_t dec_layers = 2;
  std::int32_t dec_ffn = 16;
  std::int32_t vocab_size = 16;
  std::int32_t max_positions = 200;
  bool adapter_has_proj = false;  // needed when the widths differ
  float rotary_factor = 0.8f;
  std::int32_t pad_head_to = 0;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  // Rigged decoder (needs vocab_size <= dec_d_model and <= dec_ffn, distinct script tokens that
  // are neither the start nor the end token; an empty script ends at once). Off: random weights.
  bool rigged = false;
  std::vector<std::int32_t> script;
  bool endless = false;  // the script's last token leads back to its first
};

// The vocabulary: control tokens, then word pieces (U+2581 marks a word start).
struct Vocab {
  static constexpr std::int32_t unk = 0;
  static constexpr std::int32_t start = 1;  // "<s>": the decoder start and bos id
  static constexpr std::int32_t eos = 2;    // "</s>"
  static constexpr std::int32_t pad = 3;    // "<pad>"
  static constexpr std::int32_t he = 4;     // "▁he"
  static constexpr std::int32_t llo = 5;    // "llo"
  static constexpr std::int32_t world = 6;  // "▁world"
  static constexpr std::int32_t space = 7;  // "▁"
  static constexpr std::int32_t b = 8;      // "b"
};

struct TinyMoonshineStreaming : test_whisper::TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
  std::vector<std::int32_t> token_types;
};

TinyMoonshineStreaming make_tiny_moonshine_streaming(const Geometry& geometry);

// Every key the model's file carries (the window array as UINT32).
GgufKeys moonshine_streaming_gguf_keys(const TinyMoonshineStreaming& model, const std::string& variant = "tiny-test");

bool write_moonshine_streaming(const std::string& path, const TinyMoonshineStreaming& model, const GgufKeys& keys);
inline bool write_moonshine_streaming(const std::string& path, const TinyMoonshineStreaming& model) {
  return write_moonshine_streaming(path, model, moonshine_streaming_gguf_keys(model));
}

// A full-sized geometry for benchmarks: encoder and decoder of width 512 with 8 heads of 64 and
// 12 layers each, feed-forward width 2048, input frames of 80 samples, windows of 16 frames back
// (4 ahead in the first two layers), 32768 ids and 4096 positions.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_moonshine_streaming
