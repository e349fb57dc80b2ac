/*
 * Carries a tiny model from memory to a loaded handle and feeds utterances to a session, so the
 * tests can reach family state behind the public types. Models go through a real file and the
 * public loader, while batches are validated and then handed straight to the session's own method.
 */
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace canary_qwen_test {

// A cast to a reference throws std::bad_cast if another family was loaded, instead of yielding
// null.
transcribe::canary_qwen::CanaryQwenModel& as_canary(transcribe_model* model) {
  return dynamic_cast<transcribe::canary_qwen::CanaryQwenModel&>(*model);
}

transcribe::canary_qwen::CanaryQwenSession& as_canary(transcribe_session* session) {
  return dynamic_cast<transcribe::canary_qwen::CanaryQwenSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_canary_qwen::TinyCanaryQwen& model,
              transcribe_status& status, const test_canary_qwen::GgufKeys* keys,
              const transcribe_model_params* params) {
  const std::string path = dir.file("model.gguf");
  const bool written = keys != nullptr ? test_canary_qwen::write_canary_qwen(path, model, *keys)
                                       : test_canary_qwen::write_canary_qwen(path, model);
  EXPECT_TRUE(written);
  transcribe_model* raw = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &raw);
  // Returned on failure too, so callers check status before using the handle.
  return ModelPtr(raw);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_canary_qwen::TinyCanaryQwen& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  // Not fatal: a failed load is reported, and the handle is still returned.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_canary_qwen::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig) {
  test_canary_qwen::Geometry g;
  g.rig = std::move(rig);
  return g;
}

// Old records are not cleared here, so repeated calls on one session accumulate them.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& u : utterances) {
    // The pointers borrow from utterances, which outlives the call. An empty one is passed as null
    // with count 0.
    pcm.push_back(u.empty() ? nullptr : u.data());
    counts.push_back(static_cast<std::int32_t>(u.size()));
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(utterances.size()), params);
}

}  // namespace canary_qwen_test
