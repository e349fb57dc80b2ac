/*
 * Turns tiny in-memory models into live engine handles. A model is written as a GGUF file into the
 * caller's folder, loaded through the C entry and owned by the returned pointer; sessions are
 * opened on it afterwards, and the casts reach the C++ objects behind both handles.
 */
#include "speech-engine/families/cohere/tests/cohere_fixture.h"

#include <gtest/gtest.h>

namespace cohere_test {

// Needs a non-null handle, as it is dereferenced first; one of another family makes the cast throw
// std::bad_cast.
transcribe::cohere::CohereModel& as_cohere(transcribe_model* model) {
  return dynamic_cast<transcribe::cohere::CohereModel&>(*model);
}

transcribe::cohere::CohereSession& as_cohere(transcribe_session* session) {
  return dynamic_cast<transcribe::cohere::CohereSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_cohere::TinyCohere& model, transcribe_status& status,
              const test_cohere::GgufKeys* keys, const transcribe_model_params* params) {
  // The name is fixed, so a second load in the same folder writes over the first file.
  const std::string path = dir.file("tiny-cohere.gguf");
  const bool written =
      keys != nullptr ? test_cohere::write_cohere(path, model, *keys) : test_cohere::write_cohere(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_cohere::TinyCohere& model,
                 const transcribe_model_params* params) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, params);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_cohere::Geometry rigged(std::vector<std::int32_t> script) {
  test_cohere::Geometry g;
  g.rigged = true;
  g.script = std::move(script);
  return g;
}

SessionPtr open_session_with_ctx(transcribe_model* model, std::int32_t n_ctx, std::int32_t n_threads,
                                 std::int32_t precision) {
  transcribe_session_params params;
  // Must come before the assignments, since it fills the record with defaults.
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.precision = precision;
  params.n_ctx = n_ctx;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
  return SessionPtr(session);
}

}  // namespace cohere_test
