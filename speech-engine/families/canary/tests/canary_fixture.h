#pragma once
// Shared by the canary tests: tiny models written to a temporary folder and loaded through the C
// entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/canary/canary_model.h"
#include "testing/canary_models/tiny_canary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace canary_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

// Engine log levels.
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;

transcribe::canary::CanaryModel& as_canary(transcribe_model* model);
transcribe::canary::CanarySession& as_canary(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_canary::TinyCanary& model, transcribe_status& status,
              const test_canary::GgufKeys* keys = nullptr, const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_canary::TinyCanary& model,
                 const transcribe_model_params* params = nullptr);

// A rigged geometry whose decoder emits `script` after the nine-token "canary2" prompt.
test_canary::Geometry rigged(std::vector<std::int32_t> script);

// A session with the given n_ctx, opened through the C interface.
SessionPtr open_session_with_ctx(transcribe_model* model, std::int32_t n_ctx, std::int32_t n_threads = 1,
                                 std::int32_t precision = 0);

// run_batch through the session, begun like a run with the engine's checks.
transcribe_status run_batch(transcribe_session* session, const std::vector<const float*>& pcm,
                            const std::vector<std::int32_t>& counts,
                            transcribe_run_params params = default_run_params());

// Registers a fake GPU device (removed by ggml_fake_devices::reset()).
void register_fake_gpu(const char* name);

}  // namespace canary_test
