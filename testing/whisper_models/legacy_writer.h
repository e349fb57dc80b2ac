#pragma once
// Writes a tiny whisper model in the legacy single-file format (magic 0x67676d6c): header, mel
// filters, vocabulary and tensor records under the legacy names. Every part is editable before
// the bytes are made, and the bytes themselves can be cut or patched, so tests can produce every
// kind of damaged file.

#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_whisper {

struct LegacyHeader {
  std::uint32_t magic = 0x67676d6cu;
  std::int32_t n_vocab = 51864;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 1;
};

struct LegacyTensor {
  std::string name;
  std::int32_t ttype = 0;
  std::vector<std::int32_t> ne;  // innermost first; its length is n_dims
  std::vector<std::uint8_t> data;
};

struct LegacyFile {
  LegacyHeader header;
  std::int32_t filter_n_mel = 0;
  std::int32_t filter_n_fft = 201;
  std::vector<float> filters;
  std::vector<std::string> vocab;
  std::vector<LegacyTensor> tensors;
};

// The legacy name of an engine tensor name ("enc.blocks.0.attn.q.weight" →
// "encoder.blocks.0.attn.query.weight"); empty for the two front-end tensors, which the legacy
// format keeps in its header.
std::string legacy_name(const std::string& engine_name);

// The model in legacy form. Its geometry must be a legacy one (n_mels 80 or 128, n_vocab 51864 to
// 51866, n_fft 400); the filters are the model's "frontend.mel_filterbank" values and the two
// convolution biases are stored as [1, S] as converters write them.
LegacyFile legacy_from(const TinyWhisper& model);

std::string legacy_bytes(const LegacyFile& file);

// The byte offset where the first tensor record starts.
std::size_t legacy_tensor_records_offset(const LegacyFile& file);

bool write_bytes_to(const std::string& path, const std::string& bytes);

}  // namespace test_whisper
