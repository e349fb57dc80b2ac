/*
 * Writes a tiny model as a GGUF file into the caller's folder, loads it through the C entry and
 * returns an owning pointer, from which the casts reach the family's own types. load reports a
 * refusal through status and a null pointer, so tests of bad files can use it; load_ok turns a
 * refusal into a test failure.
 */
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include <gtest/gtest.h>

namespace gigaam_test {

transcribe::gigaam::GigaamModel& as_gigaam(transcribe_model* model) {
  // The cast to a reference throws std::bad_cast for another family's model, and the handle must
  // not be null.
  return dynamic_cast<transcribe::gigaam::GigaamModel&>(*model);
}

transcribe::gigaam::GigaamSession& as_gigaam(transcribe_session* session) {
  return dynamic_cast<transcribe::gigaam::GigaamSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_gigaam::TinyGigaam& model, transcribe_status& status,
              const test_gigaam::GgufKeys* keys, const transcribe_model_params* params) {
  const std::string path = dir.file("tiny-gigaam.gguf");
  const bool written =
      keys != nullptr ? test_gigaam::write_gigaam(path, model, *keys) : test_gigaam::write_gigaam(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_gigaam::TinyGigaam& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_gigaam::Geometry rigged_rnnt(std::vector<std::int32_t> script) {
  test_gigaam::Geometry g;
  g.rigged = true;
  g.script = std::move(script);
  return g;
}

}  // namespace gigaam_test
