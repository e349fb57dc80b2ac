#pragma once
// Shared by the voxtral tests: tiny models written to a temporary folder and loaded through the C
// entry, the family's model and session behind the C handles, and a session begun for run_batch
// with the engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/voxtral/voxtral_model.h"
#include "testing/voxtral_models/tiny_voxtral.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voxtral_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

// One second of audio at the front end's rate.
inline constexpr std::int32_t kSecond = 16000;

transcribe::voxtral::VoxtralModel& as_voxtral(transcribe_model* model);
transcribe::voxtral::VoxtralSession& as_voxtral(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_voxtral::TinyVoxtral& model,
              transcribe_status& status, const test_voxtral::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_voxtral::TinyVoxtral& model,
                 const test_voxtral::GgufKeys* keys = nullptr);

// A rigged tiny model's geometry.
test_voxtral::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params);

// Run parameters of a translation into `target` (source language optional).
transcribe_run_params translation(const char* target, const char* source = nullptr);

}  // namespace voxtral_test
