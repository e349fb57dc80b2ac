/*
 * Builds what the moonshine tests run on: tiny model files, loaded models, back-end parameters and
 * a fake GPU. load writes the file and hands the loaded model to an owning pointer, and load_ok
 * adds the check of the status. A FakeGpu has to exist before a model is loaded with gpu_params,
 * or there is no fake device to find.
 */
#include "speech-engine/families/moonshine/tests/moonshine_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace moonshine_test {

// The cast to a reference throws std::bad_cast for another family's model; the pointer itself must
// not be null.
transcribe::moonshine::MoonshineModel& as_moonshine(transcribe_model* model) {
  return dynamic_cast<transcribe::moonshine::MoonshineModel&>(*model);
}

transcribe::moonshine::MoonshineSession& as_moonshine(transcribe_session* session) {
  return dynamic_cast<transcribe::moonshine::MoonshineSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_moonshine::TinyMoonshine& model,
              transcribe_status& status, const test_moonshine::GgufKeys* keys, const transcribe_model_params* params) {
  // The name is fixed, so a second load in the same folder writes over the first file.
  const std::string path = dir.file("tiny-moonshine.gguf");
  const bool written = keys != nullptr ? test_moonshine::write_moonshine(path, model, *keys)
                                       : test_moonshine::write_moonshine(path, model);
  // EXPECT rather than ASSERT, which gtest allows only in functions returning void.
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_moonshine::TinyMoonshine& model,
                 const transcribe_model_params* params) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, params);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_moonshine::Geometry rigged(std::vector<std::int32_t> script, bool endless) {
  test_moonshine::Geometry g;
  g.rigged = true;
  g.script = std::move(script);
  g.endless = endless;
  return g;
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
  config.name = "MoonshineGpu0";
  config.registry_name = "MoonshineGpu";
  ggml_fake_devices::register_device(config);
}

// The reset drops all fake devices, so two FakeGpu objects must not overlap.
FakeGpu::~FakeGpu() { ggml_fake_devices::reset(); }

}  // namespace moonshine_test
