/*
 * Takes a tiny model from memory to a loaded handle and on to a batch call. The model is written
 * as model.gguf in the test's folder and read back through the C loader, so a second load into the
 * same folder replaces the file. Batches pass the engine's parameter check before they reach the
 * session, and the casts give tests access to the family's own fields behind the C handles.
 */
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace qwen3_asr_test {

// The cast is to a reference, so a handle of another family throws std::bad_cast instead of
// yielding a null pointer.
transcribe::qwen3_asr::QwenAsrModel& as_qwen(transcribe_model* model) {
  return dynamic_cast<transcribe::qwen3_asr::QwenAsrModel&>(*model);
}

transcribe::qwen3_asr::QwenAsrSession& as_qwen(transcribe_session* session) {
  return dynamic_cast<transcribe::qwen3_asr::QwenAsrSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_qwen3_asr::TinyQwen3Asr& model,
              transcribe_status& status, const test_qwen3_asr::GgufKeys* keys, const transcribe_model_params* params) {
  const std::string path = dir.file("model.gguf");
  const bool written = keys != nullptr ? test_qwen3_asr::write_qwen3_asr(path, model, *keys)
                                       : test_qwen3_asr::write_qwen3_asr(path, model);
  EXPECT_TRUE(written);
  // Starts as null, so a refused load that sets nothing gives an empty ModelPtr.
  transcribe_model* raw = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &raw);
  return ModelPtr(raw);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_qwen3_asr::TinyQwen3Asr& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_qwen3_asr::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig) {
  test_qwen3_asr::Geometry g;
  g.rig = std::move(rig);
  return g;
}

transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& u : utterances) {
    // An empty vector's data() may or may not be null; passing null outright makes the empty case
    // the same everywhere.
    pcm.push_back(u.empty() ? nullptr : u.data());
    counts.push_back(static_cast<std::int32_t>(u.size()));
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(utterances.size()), params);
}

}  // namespace qwen3_asr_test
