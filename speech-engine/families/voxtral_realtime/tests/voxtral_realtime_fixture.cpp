/*
 * Loads tiny models through the public C entry and starts runs, batches and streams directly on
 * the session's own methods. A model is first written to a file in the test's temporary folder and
 * then loaded from it, so tests cover the real loading path. The three starters check the run
 * parameters first and return a bad status without touching the session's method. Only the single
 * run clears the earlier result here.
 */
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace voxtral_realtime_test {

// Casting to a reference makes a handle of another family throw std::bad_cast instead of giving a
// null to check. The handle itself must not be null.
transcribe::voxtral_realtime::Model& as_realtime(transcribe_model* model) {
  return dynamic_cast<transcribe::voxtral_realtime::Model&>(*model);
}

transcribe::voxtral_realtime::Session& as_realtime(transcribe_session* session) {
  return dynamic_cast<transcribe::voxtral_realtime::Session&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_voxtral_realtime::TinyVoxtralRealtime& model,
              transcribe_status& status, const test_voxtral_realtime::GgufKeys* keys,
              const transcribe_model_params* params) {
  const std::string path = dir.file("model.gguf");
  const bool written = keys != nullptr ? test_voxtral_realtime::write_voxtral_realtime(path, model, *keys)
                                       : test_voxtral_realtime::write_voxtral_realtime(path, model);
  EXPECT_TRUE(written);
  // Starts as null, so a load that fails without setting it returns an empty ModelPtr; the caller
  // reads the reason from status.
  transcribe_model* raw = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &raw);
  return ModelPtr(raw);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_voxtral_realtime::TinyVoxtralRealtime& model,
                 const test_voxtral_realtime::GgufKeys* keys, const transcribe_model_params* params) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, keys, params);
  // Not fatal, so after a failed load the caller still receives the pointer, which may be empty.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_voxtral_realtime::Geometry rigged() {
  test_voxtral_realtime::Geometry g;
  g.rig = test_voxtral_realtime::greeting_rig();
  return g;
}

transcribe_run_params with_drafts(std::int32_t drafts) {
  transcribe_run_params params = default_run_params();
  params.family_option = drafts;
  return params;
}

transcribe_status run(transcribe_session* session, const std::vector<float>& pcm, const transcribe_run_params& params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  // Comes after the parameter check, so rejected parameters leave the previous result in place.
  session->clear_result();
  return session->run(pcm.data(), static_cast<std::int32_t>(pcm.size()), params);
}

transcribe_status begin_stream(transcribe_session* session, const transcribe_run_params& params, const void* ext) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  return session->stream_begin(params, ext);
}

transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& clips,
                            const transcribe_run_params& params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& c : clips) {
    // An empty vector's data() may or may not be null, so an empty clip is always passed as null.
    // The pointers borrow from clips, which must outlive the call.
    pcm.push_back(c.empty() ? nullptr : c.data());
    counts.push_back(static_cast<std::int32_t>(c.size()));
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(clips.size()), params);
}

}  // namespace voxtral_realtime_test
