#pragma once
// Shared by the moonshine tests: tiny models written to a temporary folder and loaded through the
// C entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/moonshine/moonshine_model.h"
#include "testing/moonshine_models/tiny_moonshine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace moonshine_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

transcribe::moonshine::MoonshineModel& as_moonshine(transcribe_model* model);
transcribe::moonshine::MoonshineSession& as_moonshine(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_moonshine::TinyMoonshine& model,
              transcribe_status& status, const test_moonshine::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_moonshine::TinyMoonshine& model,
                 const transcribe_model_params* params = nullptr);

// A rigged geometry that emits `script` and then the end token (or cycles, endless).
test_moonshine::Geometry rigged(std::vector<std::int32_t> script, bool endless = false);

// Model parameters that put the weights on the first GPU-kind device registered, or on the CPU
// even when a GPU is there.
transcribe_model_params gpu_params();
transcribe_model_params cpu_params();

// Registers one fake GPU for the life of the object, removing every fake device after.
class FakeGpu {
 public:
  FakeGpu();
  ~FakeGpu();
  FakeGpu(const FakeGpu&) = delete;
  FakeGpu& operator=(const FakeGpu&) = delete;
};

}  // namespace moonshine_test
