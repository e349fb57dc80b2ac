#pragma once
// Shared by the qwen3_asr tests: tiny models written to a temporary folder and loaded through the
// C entry, the family's model and session behind the C handles, and a session begun for run_batch
// with the engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"
#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qwen3_asr_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

// One second of audio at the front end's rate.
inline constexpr std::int32_t kSecond = 16000;

transcribe::qwen3_asr::QwenAsrModel& as_qwen(transcribe_model* model);
transcribe::qwen3_asr::QwenAsrSession& as_qwen(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_qwen3_asr::TinyQwen3Asr& model,
              transcribe_status& status, const test_qwen3_asr::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_qwen3_asr::TinyQwen3Asr& model);

// A rigged tiny model.
test_qwen3_asr::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params);

}  // namespace qwen3_asr_test
