/*
 * Loads models, opens sessions and moves data for the tests. Models and sessions come back in
 * owning pointers that release them through the C functions; encode() reaches the model through
 * session.model, so the model must outlive its sessions. To run a graph, call allocate(), write
 * the inputs with the set functions, then compute() and get_f32(), in that order, all on the
 * session's one scheduler.
 */
#include "speech-engine/families/whisper/tests/whisper_fixture.h"

#include "speech-engine/families/whisper/whisper_encoder_pass.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cmath>

#include <limits>

namespace whisper_test {

using transcribe::whisper::WhisperModel;
using transcribe::whisper::WhisperSession;

// A reference cast: a model of another family throws std::bad_cast instead of giving a null
// pointer. The argument itself must not be null.
WhisperModel& as_whisper(transcribe_model* model) { return dynamic_cast<WhisperModel&>(*model); }
WhisperSession& as_whisper(transcribe_session* session) { return dynamic_cast<WhisperSession&>(*session); }

ModelPtr load_model(const std::string& path, transcribe_status& status) {
  transcribe_model* model = nullptr;
  status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  return ModelPtr(model);
}

SessionPtr open_session(transcribe_model* model, std::int32_t n_threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  // Set after the defaults are filled in, which could otherwise overwrite it.
  params.n_threads = n_threads;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
  return SessionPtr(session);
}

std::string write_gguf_model(const transcribe::testing::TempDir& dir, const test_whisper::TinyWhisper& model,
                             const std::string& name) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(test_whisper::write_gguf(path, test_whisper::whisper_gguf_keys(model), model.tensors));
  return path;
}

std::string write_legacy_model(const transcribe::testing::TempDir& dir, const test_whisper::LegacyFile& file,
                               const std::string& name) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)));
  return path;
}

std::vector<float> two_tone_audio(std::int32_t n) {
  std::vector<float> pcm(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    pcm[static_cast<std::size_t>(i)] =
        static_cast<float>(0.4 * std::sin(2.0 * M_PI * 440.0 * t) + 0.2 * std::sin(2.0 * M_PI * 1250.0 * t));
  }
  return pcm;
}

std::vector<float> random_mel(std::int32_t n_frames, std::int32_t n_mels, std::uint32_t seed) {
  return test_whisper::random_values(static_cast<std::size_t>(n_frames) * n_mels, seed, 1.0f);
}

std::vector<float> encode(WhisperSession& session, const std::vector<float>& mel, std::int32_t n_frames) {
  const WhisperModel& model = dynamic_cast<const WhisperModel&>(*session.model);
  std::int32_t n_enc = 0;
  // The band count comes from the model, so mel must hold n_frames times that many values.
  const std::int32_t n_mels = model.hparams.enc_num_mel_bins;
  if (transcribe::whisper::run_encoder(session, model, mel.data(), n_mels, n_frames, false, n_enc) != TRANSCRIBE_OK) {
    return {};
  }
  return get_f32(session.enc_out);
}

bool allocate(WhisperSession& session, ggml_cgraph* graph) {
  // The reset gives up the previous graph's allocation, so results that live in that graph have to
  // be fetched before this call.
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

bool compute(WhisperSession& session, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(session.sched, graph) == GGML_STATUS_SUCCESS;
}

void set_i32(ggml_tensor* tensor, const std::vector<std::int32_t>& values) {
  // Raw bytes are copied without conversion: the tensor's element type has to match the setter,
  // and a short vector leaves the rest unwritten.
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(std::int32_t));
}

void set_i64(ggml_tensor* tensor, const std::vector<std::int64_t>& values) {
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(std::int64_t));
}

void set_f32(ggml_tensor* tensor, const std::vector<float>& values) {
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

void set_f16(ggml_tensor* tensor, const std::vector<float>& values) {
  std::vector<ggml_fp16_t> half(values.size());
  // Zero and minus infinity both survive the conversion exactly, so masks keep their meaning in
  // half precision.
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
  ggml_backend_tensor_set(tensor, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
}

std::vector<float> get_f32(const ggml_tensor* tensor) {
  std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
  // Sized as four bytes per element, so the tensor must be F32.
  ggml_backend_tensor_get(tensor, values.data(), 0, values.size() * sizeof(float));
  return values;
}

std::vector<float> mask_rows(std::int32_t n_keys, std::int32_t n_rows, const std::vector<std::int32_t>& open) {
  // Starts fully blocked, then opens the front of each row: mask_rows(4, 2, {1, 3}) gives 0, -inf,
  // -inf, -inf and 0, 0, 0, -inf. Added to attention scores before the soft-max, 0 changes nothing
  // and -inf brings the weight to zero. No entry of open may exceed n_keys, or the zeros would run
  // into the next row.
  std::vector<float> mask(static_cast<std::size_t>(n_keys) * n_rows, -std::numeric_limits<float>::infinity());
  for (std::int32_t r = 0; r < n_rows; ++r) {
    for (std::int32_t k = 0; k < open[static_cast<std::size_t>(r)]; ++k)
      mask[static_cast<std::size_t>(r) * n_keys + k] = 0.0f;
  }
  return mask;
}

}  // namespace whisper_test
