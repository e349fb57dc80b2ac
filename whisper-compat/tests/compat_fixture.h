#pragma once
// Shared by the whisper-compat tests: tiny random-weight models in the legacy file format with a
// complete stored vocabulary (letters, then "[id]" names), audio, and RAII holders.

#include "whisper-compat/include/whisper.h"

#include "speech-engine/core/testing/engine_test_support.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace compat_test {

struct ContextFree {
  void operator()(whisper_context* ctx) const noexcept { whisper_free(ctx); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;

// Width 32, one layer each side, full 1500-position encoder and a 448-position decoder (or
// shorter, which caps the tokens of a window at half of it minus four), F32 weights.
test_whisper::TinyWhisper tiny_model(std::int32_t n_vocab, std::uint32_t seed, std::int32_t n_text_ctx = 448);

// Scales the token-embedding row of `id` (which is also its output row) by `factor`.
void scale_row(test_whisper::TinyWhisper& model, std::int32_t id, float factor);
// Sets the row of `id` to `factor` times the row of `source`.
void copy_row(test_whisper::TinyWhisper& model, std::int32_t id, std::int32_t source, float factor);

// The legacy file of the model with stored entries for every id up to end-of-text.
test_whisper::LegacyFile legacy_file(const test_whisper::TinyWhisper& model);
std::string write_model(const transcribe::testing::TempDir& dir, const test_whisper::TinyWhisper& model,
                        const std::string& name);
// A file with header, filters and vocabulary but no tensor records.
std::string write_empty_model(const transcribe::testing::TempDir& dir, std::int32_t n_vocab, const std::string& name);

ContextPtr load(const std::string& path);

// Tones whose pitch drifts, n samples at 16 kHz.
std::vector<float> tones(std::int32_t n);

// A 16-bit mono 16 kHz WAV file of the samples.
std::string wav_bytes(const std::vector<float>& samples);

}  // namespace compat_test
