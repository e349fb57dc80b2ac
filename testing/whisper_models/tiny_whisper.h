#pragma once
// Tiny whisper models for tests: a geometry, fixed-seed weights under the engine's tensor names
// (stored in any element type, with the values the file will really hold after rounding or
// quantisation), and a small vocabulary. The GGUF and legacy writers turn one of these into a
// file, so a loaded model can be checked against a plain-loop reference on the same numbers.
// Links only ggml and the standard library.

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_whisper {

struct Geometry {
  std::int32_t n_mels = 8;
  std::int32_t d_model = 32;
  std::int32_t enc_heads = 2;
  std::int32_t dec_heads = 2;
  std::int32_t enc_layers = 1;
  std::int32_t dec_layers = 1;
  std::int32_t n_audio_ctx = 16;  // encoder positions (mel frames / 2)
  std::int32_t n_text_ctx = 16;
  std::int32_t n_vocab = 40;
  std::int32_t n_fft = 400;
  ggml_type matrix_type = GGML_TYPE_F32;  // projections and the token embedding
  ggml_type conv_type = GGML_TYPE_F16;
  std::uint32_t seed = 1;
  // A vocabulary that text prompts can be encoded with: the space piece, a few merged pieces
  // and "<|startofprev|>" (see make_tiny_whisper). Off by default because it moves the special
  // tokens to higher ids; needs n_vocab >= 40.
  bool prompt_vocab = false;
};

struct Tensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<std::int64_t> ne;    // innermost first
  std::vector<float> values;       // what the stored bytes decode to
  std::vector<std::uint8_t> data;  // the stored bytes
};

// Encodes `values` as `type` into the tensor and keeps their decoded form. The innermost size
// must be whole blocks of the type.
void set_tensor(Tensor& tensor, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values);

// A model's tensors, found, changed and removed by name.
struct TensorSet {
  std::vector<Tensor> tensors;

  // The named tensor; throws std::out_of_range when there is none.
  const Tensor& at(const std::string& name) const;
  Tensor* find(const std::string& name);
  // Removes the named tensor; false when there was none.
  bool remove(const std::string& name);
};

// A tiny whisper model; its tensors stand in catalogue order.
struct TinyWhisper : TensorSet {
  Geometry geometry;
  std::vector<std::string> vocab;
  std::int32_t sot_id = 0;
  std::int32_t eot_id = 0;
  std::int32_t no_timestamps_id = 0;
  std::int32_t transcribe_id = 0;
  std::int32_t translate_id = 0;
  std::int32_t prev_sot_id = -1;    // "<|startofprev|>", -1 when the vocabulary has none
  std::vector<std::string> merges;  // byte-level merges, best first ("left right")
};

// Every catalogue tensor with fixed-seed values. The vocabulary holds plain pieces and the
// special tokens "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
// "<|transcribe|>" and "<|notimestamps|>"; for vocabularies of the legacy sizes (51864 and up)
// only the first entries are real pieces.
//
// By default the plain pieces are the letters a…z, so ids 0…25 are "a"…"z" and the special
// tokens follow from 26 on. With `prompt_vocab` the letters are followed by the byte-level space
// "Ġ" and the merged pieces "Ġh", "el", "lo", "Ġhel", "Ġhello" (all below the end-of-text id, as
// prompt ids must be), then the seven special tokens and "<|startofprev|>"; the merges that build
// those pieces come with it, so " hello world" encodes to Ġhello, Ġ, w, o, r, l, d.
TinyWhisper make_tiny_whisper(const Geometry& geometry);

// The shape of the whisper-base model (80 mel bins, width 512, 8 heads, 6 + 6 layers, 1500
// encoder and 448 decoder positions, 51865 ids), for benchmarks on random weights.
Geometry base_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);
// The same with the whisper-tiny model's width, heads and layers (384, 6, 4 + 4).
Geometry tiny_sized_geometry(ggml_type matrix_type = GGML_TYPE_F16);

// Fixed-seed values in [-scale, scale].
std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale);

}  // namespace test_whisper
