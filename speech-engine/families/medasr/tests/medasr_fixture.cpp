/*
 * Turns tiny in-memory models into loaded ones: a test may first alter a tensor, then the model is
 * written as a GGUF file and read back through the C entry, so the real loader does the work. The
 * casts then open the C handles to the family's own types.
 */
#include "speech-engine/families/medasr/tests/medasr_fixture.h"

#include <gtest/gtest.h>

namespace medasr_test {

// The reference cast throws std::bad_cast for another family's model; the pointer must not be
// null.
transcribe::medasr::MedAsrModel& as_medasr(transcribe_model* model) {
  return dynamic_cast<transcribe::medasr::MedAsrModel&>(*model);
}

transcribe::medasr::MedAsrSession& as_medasr(transcribe_session* session) {
  return dynamic_cast<transcribe::medasr::MedAsrSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_medasr::TinyMedAsr& model, transcribe_status& status,
              const test_medasr::GgufKeys* keys, const transcribe_model_params* params) {
  // The name is fixed, so a second load into the same folder replaces the first file.
  const std::string path = dir.file("tiny-medasr.gguf");
  const bool written =
      keys != nullptr ? test_medasr::write_medasr(path, model, *keys) : test_medasr::write_medasr(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_medasr::TinyMedAsr& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

void retype(test_medasr::TinyMedAsr& model, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = model.find(name);
  ASSERT_NE(t, nullptr) << name;
  // Copied because set_tensor is about to change the tensor that holds them.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

void reshape(test_medasr::TinyMedAsr& model, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = model.find(name);
  ASSERT_NE(t, nullptr) << name;
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  // Cuts the values if the new shape is smaller and appends zeros if it is larger.
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

}  // namespace medasr_test
