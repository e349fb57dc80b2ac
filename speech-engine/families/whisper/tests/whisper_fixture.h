#pragma once
// Shared by the whisper tests: tiny models written to a temporary folder and loaded through the
// C entry, sessions, random mel windows, and small helpers to run a graph on a session's
// scheduler and move tensor data in and out.

#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/legacy_writer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace whisper_test {

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

transcribe::whisper::WhisperModel& as_whisper(transcribe_model* model);
transcribe::whisper::WhisperSession& as_whisper(transcribe_session* session);

// Loads through transcribe_model_load_file; the status lands in `status`.
ModelPtr load_model(const std::string& path, transcribe_status& status);
SessionPtr open_session(transcribe_model* model, std::int32_t n_threads);

// Writes the model as GGUF (or legacy) into `dir` and answers the path.
std::string write_gguf_model(const transcribe::testing::TempDir& dir, const test_whisper::TinyWhisper& model,
                             const std::string& name = "tiny.gguf");
std::string write_legacy_model(const transcribe::testing::TempDir& dir, const test_whisper::LegacyFile& file,
                               const std::string& name = "ggml-tiny.bin");

// n samples at 16 kHz of two steady tones (440 Hz and 1250 Hz).
std::vector<float> two_tone_audio(std::int32_t n);

// Frame-major features, values in [-1, 1].
std::vector<float> random_mel(std::int32_t n_frames, std::int32_t n_mels, std::uint32_t seed);

// Runs the encoder pass and answers the host copy of enc_out ([T_enc][D]); empty on failure.
std::vector<float> encode(transcribe::whisper::WhisperSession& session, const std::vector<float>& mel,
                          std::int32_t n_frames);

// Resets the session's scheduler, allocates the graph and leaves it ready for inputs.
bool allocate(transcribe::whisper::WhisperSession& session, ggml_cgraph* graph);
bool compute(transcribe::whisper::WhisperSession& session, ggml_cgraph* graph);

void set_i32(ggml_tensor* tensor, const std::vector<std::int32_t>& values);
void set_i64(ggml_tensor* tensor, const std::vector<std::int64_t>& values);
void set_f32(ggml_tensor* tensor, const std::vector<float>& values);
void set_f16(ggml_tensor* tensor, const std::vector<float>& values);
std::vector<float> get_f32(const ggml_tensor* tensor);

// n_rows rows of n_keys: row r lets keys 0 … open(r) - 1 through and blocks the rest with -inf.
std::vector<float> mask_rows(std::int32_t n_keys, std::int32_t n_rows, const std::vector<std::int32_t>& open);

}  // namespace whisper_test
