#pragma once
// Tiny voxtral models for tests and benchmarks: a geometry, fixed-seed weights under the family's
// tensor names (stored in the chosen element types, keeping the values the file will really
// hold), a byte-level tokenizer with the instruction controls and the GGUF keys. Keys and tensors
// stay editable, so a test can drop, retype or reshape one before writing the file.
//
// A rigged decoder makes the generated text fixed whatever the audio: attention adds nothing
// (zero output projections), each rigged token's embedding and head row is one axis of the
// hidden width, and the first layer's feed-forward turns the axis of the last token into the axis
// of its successor in `rig`.

#include "testing/whisper_models/chat_tokenizer.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_voxtral {

using test_whisper::GgufKeys;
using test_whisper::Tensor;

// The control texts of the tiny vocabulary.
inline constexpr char kBos[] = "<s>";
inline constexpr char kEos[] = "</s>";
inline constexpr char kInst[] = "[INST]";
inline constexpr char kBeginAudio[] = "[BEGIN_AUDIO]";
inline constexpr char kInstEnd[] = "[/INST]";
inline constexpr char kTranscribe[] = "[TRANSCRIBE]";
inline constexpr char kAudio[] = "[AUDIO]";

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t max_source_positions = 8;  // windows of 16 frames
  std::int32_t downsample = 2;            // four audio tokens per window
  std::int32_t enc_layers = 2;
  std::int32_t d_model = 16;
  std::int32_t enc_heads = 2;
  std::int32_t ffn_dim = 32;
  std::int32_t dec_layers = 2;
  std::int32_t hidden = 16;
  std::int32_t intermediate = 16;
  std::int32_t dec_heads = 4;
  std::int32_t kv_heads = 2;
  std::int32_t head_dim = 8;
  std::int32_t max_positions = 2048;
  float rope_theta = 1000000.0f;
  std::int32_t n_fft = 400;
  std::int32_t hop = 160;
  // Projections; a matrix whose rows are not whole blocks of a quantised type stays F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
  // The decoder's projections; GGML_TYPE_COUNT: matrix_type.
  ggml_type decoder_type = GGML_TYPE_COUNT;
  // False drops each tensor's decoded values once its bytes are made (the tensors then only
  // serve writing the file), so a full-sized model fits in memory.
  bool keep_values = true;
  std::uint32_t seed = 1;
  std::int32_t vocab_size = 0;  // 0: the tokenizer's own size
  // Rigged decoder: pairs (token text, next token text); needs at most `hidden` distinct tokens,
  // intermediate >= hidden. Empty: random decoder.
  std::vector<std::pair<std::string, std::string>> rig;
};

struct TinyVoxtral : test_whisper::TensorSet {
  Geometry geometry;
  test_whisper::ChatTokenizer tokenizer;

  std::int32_t id(const std::string& text) const { return tokenizer.id(text); }
  // Samples per encoder window: two frames per position, one hop per frame.
  std::int32_t window_samples() const { return 2 * geometry.max_source_positions * geometry.hop; }
};

// The tokenizer: the byte pieces, the words " Guten", " Morgen", " Good", " morning", "lang",
// "Translate", " this", " to", " French", " English", " Portuguese", "hello", the controls of the
// instruction frame and the audio placeholder, bos "<s>" and eos "</s>".
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size = 0);

TinyVoxtral make_tiny_voxtral(const Geometry& geometry);

// Every key the model's file carries.
GgufKeys voxtral_gguf_keys(const TinyVoxtral& model, const std::string& variant = "tiny-test");

bool write_voxtral(const std::string& path, const TinyVoxtral& model, const GgufKeys& keys);
inline bool write_voxtral(const std::string& path, const TinyVoxtral& model) {
  return write_voxtral(path, model, voxtral_gguf_keys(model));
}

// The byte-level text of a word piece (" Guten" -> "\xC4\xA0Guten").
std::string piece(const std::string& word);

// The rig that makes a transcription write " Guten Morgen" and a translation " Good morning".
std::vector<std::pair<std::string, std::string>> greeting_rig();

// The shape of the 3B model (128 mels, a 32-layer encoder of width 1280 over 1500 positions, a
// 30-layer decoder of width 3072, 131072 tokens), for benchmarks on random weights: the encoder's
// matrices in matrix_type, the decoder's and the embeddings in decoder_type; values not kept.
Geometry full_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16, ggml_type decoder_type = GGML_TYPE_Q8_0);

}  // namespace test_voxtral
