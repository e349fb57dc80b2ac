#pragma once
// Tiny sensevoice models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level tokenizer with the family's tag tokens as controls, and every GGUF key
// in the order the loader reads them. Keys and tensors stay editable, so a test can drop, retype or
// reshape one before writing the file.
//
// A rigged model decodes the same whatever the audio: the features are zeroed by the CMVN, the
// attention and feed-forward blocks add nothing, and the first layer's value projection carries
// one axis per query row (and one for the audio frames) to the CTC head, which maps each axis to a
// tag or to " hello". So the language row chosen, the text-normalisation row and the fixed event
// and emotion rows come out as their tags in the first four frames, followed by " hello".

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_sensevoice {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

// Query-table rows, as the released models assign them.
struct QueryRows {
  std::int32_t lang_auto = 0;
  std::int32_t lang_zh = 3;
  std::int32_t lang_en = 4;
  std::int32_t lang_yue = 7;
  std::int32_t lang_ja = 11;
  std::int32_t lang_ko = 12;
  std::int32_t lang_nospeech = 13;
  std::int32_t withitn = 14;
  std::int32_t woitn = 15;
};

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t lfr_m = 3;  // d_input = n_mels x lfr_m
  std::int32_t lfr_n = 2;
  std::int32_t d_model = 16;
  std::int32_t n_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t kernel_size = 3;
  std::int32_t n_blocks = 3;  // the first layer included
  std::int32_t tp_blocks = 2;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  std::int32_t n_fft = 512;
  QueryRows rows;
  // Projections and the CTC head; a matrix whose rows are not whole blocks of a quantised type
  // stays F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type fsmn_type = GGML_TYPE_F32;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // See the header comment; needs d_input >= 17 and d_model >= 12.
  bool rigged = false;

  std::int32_t d_input() const { return n_mels * lfr_m; }
};

// The tag tokens (controls) and the words of the tiny vocabulary.
inline constexpr const char* kTags[] = {"<|zh|>",       "<|en|>",      "<|yue|>",    "<|ja|>",      "<|ko|>",
                                        "<|nospeech|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>"};

struct TinySenseVoice : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  // The id of a token text; words are given as plain text (" hello").
  std::int32_t id(const std::string& text) const;
};

TinySenseVoice make_tiny_sensevoice(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys sensevoice_gguf_keys(const TinySenseVoice& model, const std::string& variant = "tiny-test");

bool write_sensevoice(const std::string& path, const TinySenseVoice& model, const GgufKeys& keys);
inline bool write_sensevoice(const std::string& path, const TinySenseVoice& model) {
  return write_sensevoice(path, model, sensevoice_gguf_keys(model));
}

// The shape of the released small model (80 mels stacked 7 at a hop of 6, 50 + 20 layers of width
// 512, 4 heads, kernel 11, 25055 tokens), for benchmarks on random weights.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

}  // namespace test_sensevoice
