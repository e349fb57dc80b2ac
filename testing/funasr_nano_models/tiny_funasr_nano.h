#pragma once
// Tiny funasr_nano models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level tokenizer with the chat pieces and the GGUF keys in the order the
// loader reads them. Keys and tensors stay editable, so a test can drop, retype or reshape one
// before writing the file.
//
// A rigged decoder makes the generated text fixed whatever the audio: attention adds nothing
// (zero output projections), each rigged token's embedding (also the head) is one axis of the
// hidden width, and the first layer's feed-forward turns the axis of the last token into the
// axis of its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_funasr_nano {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

inline constexpr char kEos[] = "<|endoftext|>";
// The byte-level piece of a line feed: the last token of every prompt.
inline constexpr char kNewline[] = "\xC4\x8A";

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t lfr_m = 3;  // d_input = n_mels x lfr_m
  std::int32_t lfr_n = 2;
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t d_ff = 32;
  std::int32_t kernel_size = 3;
  std::int32_t n_blocks = 3;  // the first layer included
  std::int32_t tp_blocks = 2;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  std::int32_t n_fft = 512;
  std::int32_t ad_blocks = 2;
  std::int32_t pre_ffn_dim = 24;
  std::int32_t block_ffn_dim = 32;
  std::int32_t ad_heads = 2;  // head width hidden / ad_heads
  bool low_frame_rate = true;
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 4;
  std::int32_t kv_heads = 2;
  std::int32_t head_dim = 8;
  std::int32_t max_positions = 2048;
  float rope_theta = 1000000.0f;
  // Projections; a matrix whose rows are not whole blocks of a quantised type stays F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type fsmn_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
  // False drops each tensor's decoded values once its bytes are made, so a full-sized model fits.
  bool keep_values = true;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text); needs at most `hidden` distinct tokens
  // and intermediate >= hidden. Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;

  std::int32_t d_input() const { return n_mels * lfr_m; }
};

struct TinyFunAsrNano : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
};

// The chat pieces, the words " hello", " world", "de", the byte pieces and eos "<|endoftext|>".
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyFunAsrNano make_tiny_funasr_nano(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys funasr_nano_gguf_keys(const TinyFunAsrNano& model, const std::string& variant = "tiny-test");

bool write_funasr_nano(const std::string& path, const TinyFunAsrNano& model, const GgufKeys& keys);
inline bool write_funasr_nano(const std::string& path, const TinyFunAsrNano& model) {
  return write_funasr_nano(path, model, funasr_nano_gguf_keys(model));
}

// The byte-level text of a word piece (" hello" -> "\xC4\xA0hello").
std::string piece(const std::string& word);

// The rig that makes every transcription " hello world".
std::vector<std::pair<std::string, std::string>> hello_rig();

// The shape of the released nano model (80 mels stacked 7 at a hop of 6, a 50 + 20 layer SAN-M
// encoder of width 512, a two-block adaptor to 1024, a 28-layer decoder of width 1024 with 16
// query and 8 key/value heads of 128, 151936 tokens), for benchmarks on random weights; values
// not kept.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16, ggml_type embedding_type = GGML_TYPE_Q8_0);

}  // namespace test_funasr_nano
