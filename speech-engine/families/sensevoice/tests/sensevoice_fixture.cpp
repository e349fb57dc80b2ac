/*
 * Shared helpers for the tests: they write a tiny model to disk, load it through the public API,
 * and expose the concrete model and session types behind the public handles. run_batch_checked
 * drives a whole batch through the session after the parameter check.
 */
#include "speech-engine/families/sensevoice/tests/sensevoice_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace sensevoice_test {

// The handle must not be null. The cast to a reference throws std::bad_cast if the handle belongs
// to another family, so a wrong type fails loudly.
transcribe::sensevoice::SenseVoiceModel& as_sensevoice(transcribe_model* model) {
  return dynamic_cast<transcribe::sensevoice::SenseVoiceModel&>(*model);
}

transcribe::sensevoice::SenseVoiceSession& as_sensevoice(transcribe_session* session) {
  return dynamic_cast<transcribe::sensevoice::SenseVoiceSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_sensevoice::TinySenseVoice& model,
              transcribe_status& status, const test_sensevoice::GgufKeys* keys, const transcribe_model_params* params) {
  const std::string path = dir.file("tiny-sensevoice.gguf");
  const bool written = keys != nullptr ? test_sensevoice::write_sensevoice(path, model, *keys)
                                       : test_sensevoice::write_sensevoice(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  // loaded starts as null, so the returned pointer is empty unless the load sets it; callers judge
  // failure by that or by status.
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_sensevoice::TinySenseVoice& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

transcribe_status run_batch_checked(transcribe_session* session, const std::vector<const std::vector<float>*>& audio,
                                    const transcribe_run_params& params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  for (const auto* a : audio) {
    // A null entry keeps its place in the batch as a null pointer with a count of 0, so the later
    // utterances keep their indexes.
    pcm.push_back(a != nullptr ? a->data() : nullptr);
    counts.push_back(a != nullptr ? static_cast<std::int32_t>(a->size()) : 0);
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(pcm.size()), params);
}

}  // namespace sensevoice_test
