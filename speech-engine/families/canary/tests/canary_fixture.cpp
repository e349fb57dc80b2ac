/*
 * Takes the canary tests from an in-memory tiny model to a batch run: load writes the model to a
 * GGUF file and reads it back through the C loader, open_session_with_ctx opens a session on the
 * result, and run_batch drives that session. The as_canary casts then expose the family's own
 * fields behind the same handles. Expectations in these helpers are non-fatal, so a helper still
 * returns after a failure and the caller has to check the pointer before using it.
 */
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace canary_test {

transcribe::canary::CanaryModel& as_canary(transcribe_model* model) {
  // A cast to a reference throws std::bad_cast for a model of another family, so a mismatch cannot
  // pass unnoticed; the pointer itself must not be null.
  return dynamic_cast<transcribe::canary::CanaryModel&>(*model);
}

transcribe::canary::CanarySession& as_canary(transcribe_session* session) {
  return dynamic_cast<transcribe::canary::CanarySession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_canary::TinyCanary& model, transcribe_status& status,
              const test_canary::GgufKeys* keys, const transcribe_model_params* params) {
  const std::string path = dir.file("tiny-canary.gguf");
  const bool written =
      keys != nullptr ? test_canary::write_canary(path, model, *keys) : test_canary::write_canary(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_canary::TinyCanary& model,
                 const transcribe_model_params* params) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, params);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_canary::Geometry rigged(std::vector<std::int32_t> script) {
  test_canary::Geometry g;
  g.rigged = true;
  g.script = std::move(script);
  return g;
}

SessionPtr open_session_with_ctx(transcribe_model* model, std::int32_t n_ctx, std::int32_t n_threads,
                                 std::int32_t precision) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.precision = precision;
  params.n_ctx = n_ctx;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
  return SessionPtr(session);
}

transcribe_status run_batch(transcribe_session* session, const std::vector<const float*>& pcm,
                            const std::vector<std::int32_t>& counts, transcribe_run_params params) {
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  // Records of an earlier batch are dropped only once the parameters have passed, so a refused
  // call leaves them in place.
  session->batch_records.clear();
  // The batch size comes from pcm alone, so counts needs at least as many entries.
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(pcm.size()), params);
}

void register_fake_gpu(const char* name) {
  ggml_fake_devices::DeviceConfig config;
  config.name = name;
  config.registry_name = std::string(name) + "Registry";
  ggml_fake_devices::register_device(config);
}

}  // namespace canary_test
