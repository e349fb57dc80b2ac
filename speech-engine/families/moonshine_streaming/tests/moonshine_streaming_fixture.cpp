/*
 * Builds the common ground of the tests: a tiny generated model is written to disk, loaded through
 * the public C entry and handed back in an owning pointer. The casts then reach the family's own
 * model and session behind the C handles, for tests that set switches or call graph functions
 * directly. Loading and running report their status through a reference, so a test can expect a
 * failure as well as a success. A fake GPU has to be registered before a model is loaded if the
 * model is to run on it.
 */
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace moonshine_streaming_test {

// The reference form of dynamic_cast throws std::bad_cast when the handle belongs to another
// family, so a mix-up ends the test at once.
StreamingModel& as_streaming(transcribe_model* model) { return dynamic_cast<StreamingModel&>(*model); }

StreamingSession& as_streaming(transcribe_session* session) { return dynamic_cast<StreamingSession&>(*session); }

ModelPtr load(const transcribe::testing::TempDir& dir, const test_moonshine_streaming::TinyMoonshineStreaming& model,
              transcribe_status& status, const test_moonshine_streaming::GgufKeys* keys,
              const transcribe_model_params* params) {
  // The name is fixed, so a second model written to the same folder takes the same path; tests
  // with several models use a folder for each.
  const std::string path = dir.file("tiny-moonshine-streaming.gguf");
  const bool written = keys != nullptr ? test_moonshine_streaming::write_moonshine_streaming(path, model, *keys)
                                       : test_moonshine_streaming::write_moonshine_streaming(path, model);
  // A fatal ASSERT needs a function returning void, so a failed write is recorded here and the
  // load still goes ahead.
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  // Ownership passes to the smart pointer; the null start value makes it empty if the load sets
  // nothing.
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_moonshine_streaming::TinyMoonshineStreaming& model,
                 const transcribe_model_params* params) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, params);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_moonshine_streaming::Geometry rigged(std::vector<std::int32_t> script, bool endless) {
  test_moonshine_streaming::Geometry g;
  g.rigged = true;
  g.script = std::move(script);
  g.endless = endless;
  return g;
}

transcribe_status begin_stream(transcribe_session* session, const StreamExt* ext, const transcribe_run_params& params) {
  // The session's stream_begin is called directly, so the parameter check is made here first and
  // its refusal returned unchanged.
  if (const transcribe_status status = transcribe::transcribe_validate_run_params(session, params);
      status != TRANSCRIBE_OK) {
    return status;
  }
  return session->stream_begin(params, ext);
}

std::string run_text(transcribe_session* session, const std::vector<float>& audio, transcribe_status& status) {
  status = transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  const char* text = transcribe_result_text(session);
  // A null text becomes an empty string, since building a std::string from null is undefined.
  return text != nullptr ? text : "";
}

transcribe_model_params gpu_params() {
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_AUTO;
  return params;
}

transcribe_model_params cpu_params() {
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_CPU;
  return params;
}

FakeGpu::FakeGpu() {
  ggml_fake_devices::DeviceConfig config;
  config.name = "StreamingGpu0";
  config.registry_name = "StreamingGpu";
  ggml_fake_devices::register_device(config);
}

FakeGpu::~FakeGpu() { ggml_fake_devices::reset(); }

}  // namespace moonshine_streaming_test
