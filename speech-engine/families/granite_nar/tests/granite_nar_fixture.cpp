/*
 * Turns a tiny model held in memory into a loaded one the way a user would, by writing it to a
 * file and passing the path to the C entry. The loaders return owning pointers, and the casts then
 * open the family's own fields behind the C handles for the tests to read.
 */
#include "speech-engine/families/granite_nar/tests/granite_nar_fixture.h"

#include <gtest/gtest.h>

namespace granite_nar_test {

// The cast is to a reference, so a model of another family throws std::bad_cast. The handle must
// not be null, which is why callers check the load first.
transcribe::granite_nar::GraniteNarModel& as_nar(transcribe_model* model) {
  return dynamic_cast<transcribe::granite_nar::GraniteNarModel&>(*model);
}

transcribe::granite_nar::GraniteNarSession& as_nar(transcribe_session* session) {
  return dynamic_cast<transcribe::granite_nar::GraniteNarSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_granite_nar::TinyGraniteNar& model,
              transcribe_status& status, const test_granite_nar::GgufKeys* keys,
              const transcribe_model_params* params) {
  // The name is fixed, so a second load from the same folder replaces the first file.
  const std::string path = dir.file("model.gguf");
  const bool written = keys != nullptr ? test_granite_nar::write_granite_nar(path, model, *keys)
                                       : test_granite_nar::write_granite_nar(path, model);
  EXPECT_TRUE(written);
  transcribe_model* raw = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &raw);
  return ModelPtr(raw);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_granite_nar::TinyGraniteNar& model,
                 const test_granite_nar::GgufKeys* keys) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, keys);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

transcribe_status run(transcribe_session* session, const std::vector<float>& pcm) {
  const transcribe_run_params params = default_run_params();
  return transcribe_run(session, pcm.data(), static_cast<std::int32_t>(pcm.size()), &params);
}

}  // namespace granite_nar_test
