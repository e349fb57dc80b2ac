#pragma once
// Shared by the canary_qwen tests: tiny models written to a temporary folder and loaded through
// the C entry, the family's model and session behind the C handles, and a session begun for
// run_batch with the engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"
#include "testing/canary_qwen_models/tiny_canary_qwen.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace canary_qwen_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

// One second of audio at the front end's rate.
inline constexpr std::int32_t kSecond = 16000;

transcribe::canary_qwen::CanaryQwenModel& as_canary(transcribe_model* model);
transcribe::canary_qwen::CanaryQwenSession& as_canary(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_canary_qwen::TinyCanaryQwen& model,
              transcribe_status& status, const test_canary_qwen::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_canary_qwen::TinyCanaryQwen& model);

// A rigged tiny model.
test_canary_qwen::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params);

}  // namespace canary_qwen_test
