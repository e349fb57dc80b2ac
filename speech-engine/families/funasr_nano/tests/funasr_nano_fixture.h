#pragma once
// Shared by the funasr_nano tests: tiny models written to a temporary folder and loaded through
// the C entry, the family's model and session behind the C handles, and a session begun for
// run_batch with the engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"
#include "testing/funasr_nano_models/tiny_funasr_nano.h"

#include <cstdint>
#include <string>
#include <vector>

namespace funasr_nano_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;

// One second of audio at the front end's rate.
inline constexpr std::int32_t kSecond = 16000;

transcribe::funasr_nano::FunAsrNanoModel& as_funasr(transcribe_model* model);
transcribe::funasr_nano::FunAsrNanoSession& as_funasr(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_funasr_nano::TinyFunAsrNano& model,
              transcribe_status& status, const test_funasr_nano::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_funasr_nano::TinyFunAsrNano& model,
                 const test_funasr_nano::GgufKeys* keys = nullptr);

// A rigged tiny model's geometry.
test_funasr_nano::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params);

// The prompt length of an utterance of n_samples on `model` with default parameters.
std::int32_t prompt_length(transcribe_model* model, std::int32_t n_samples);

}  // namespace funasr_nano_test
