#pragma once
// Tiny voxtral_realtime models for tests and benchmarks: a geometry, fixed-seed weights under the
// family's tensor names (stored in the chosen element types, keeping the values the file will
// really hold), a byte-level tokenizer with bos, eos and the streaming pad, and the GGUF keys.
// Keys and tensors stay editable, so a test can drop, retype or reshape one before writing.
//
// A rigged decoder makes the text fixed whatever the audio: the audio tokens are scaled near
// zero, attention adds nothing (zero output projections), the delay scale is one (zero second
// ada layers), each rigged token's embedding row is one axis of the hidden width, and the first
// layer's feed-forward turns the axis of the fed token into the axis of its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_voxtral_realtime {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

inline constexpr char kBos[] = "<s>";
inline constexpr char kEos[] = "</s>";
inline constexpr char kPad[] = "[STREAMING_PAD]";

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t enc_layers = 2;
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t enc_head_dim = 8;
  std::int32_t ffn_dim = 32;
  std::int32_t enc_window = 16;
  std::int32_t downsample = 2;  // one audio token per four mel frames
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 4;
  std::int32_t kv_heads = 2;
  std::int32_t head_dim = 8;
  std::int32_t dec_window = 64;
  std::int32_t max_positions = 8192;
  std::int32_t ada_hidden = 8;
  std::int32_t delay = 2;
  float rope_theta = 1000000.0f;
  std::int32_t n_fft = 400;
  std::int32_t hop = 160;
  // Projections; a matrix whose rows are not whole blocks of a quantised type stays F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
  // The decoder's projections; GGML_TYPE_COUNT: matrix_type.
  ggml_type decoder_type = GGML_TYPE_COUNT;
  // False drops each tensor's decoded values once its bytes are made, so a full-sized model fits.
  bool keep_values = true;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text); at most `hidden` distinct tokens,
  // intermediate >= hidden. Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyVoxtralRealtime : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
  // Samples per audio token: two mel frames per encoder frame, `downsample` frames per token.
  std::int32_t samples_per_token() const { return 2 * geometry.downsample * geometry.hop; }
};

// The tokenizer: the byte pieces, the words " Guten", " Morgen", " hello", the streaming pad,
// bos "<s>" and eos "</s>" (all three control tokens).
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyVoxtralRealtime make_tiny_voxtral_realtime(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys voxtral_realtime_gguf_keys(const TinyVoxtralRealtime& model, const std::string& variant = "tiny-test");

bool write_voxtral_realtime(const std::string& path, const TinyVoxtralRealtime& model, const GgufKeys& keys);
inline bool write_voxtral_realtime(const std::string& path, const TinyVoxtralRealtime& model) {
  return write_voxtral_realtime(path, model, voxtral_realtime_gguf_keys(model));
}

// The byte-level text of a word piece (" Guten" -> "\xC4\xA0Guten").
std::string piece(const std::string& word);

// The rig that makes every clip read " Guten Morgen": pad -> " Guten" -> " Morgen" -> eos.
std::vector<std::pair<std::string, std::string>> greeting_rig();

// The shape of the 4B model (128 mels, a 32-layer encoder of width 1280 with a 750-frame window,
// a 26-layer decoder of width 3072, 131072 tokens), for benchmarks on random weights: the
// encoder's matrices in matrix_type, the decoder's and the embedding in decoder_type; values not
// kept.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16, ggml_type decoder_type = GGML_TYPE_Q8_0);

}  // namespace test_voxtral_realtime
