#pragma once
// Shared by the granite_speech_nar tests: tiny models written to a temporary folder and loaded
// through the C entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/granite_nar/granite_nar_model.h"
#include "testing/granite_nar_models/tiny_granite_nar.h"

#include <cstdint>

namespace granite_nar_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kSecond = 16000;

transcribe::granite_nar::GraniteNarModel& as_nar(transcribe_model* model);
transcribe::granite_nar::GraniteNarSession& as_nar(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_granite_nar::TinyGraniteNar& model,
              transcribe_status& status, const test_granite_nar::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_granite_nar::TinyGraniteNar& model,
                 const test_granite_nar::GgufKeys* keys = nullptr);

// transcribe_run with default parameters.
transcribe_status run(transcribe_session* session, const std::vector<float>& pcm);

}  // namespace granite_nar_test
