#pragma once
// Shared by the sensevoice tests: tiny models written to a temporary folder and loaded through the
// C entry, the family's model and session behind the C handles, and the batch road.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/sensevoice/sensevoice_model.h"
#include "testing/sensevoice_models/tiny_sensevoice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sensevoice_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kOneSecond = 16000;

transcribe::sensevoice::SenseVoiceModel& as_sensevoice(transcribe_model* model);
transcribe::sensevoice::SenseVoiceSession& as_sensevoice(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_sensevoice::TinySenseVoice& model,
              transcribe_status& status, const test_sensevoice::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_sensevoice::TinySenseVoice& model);

// The batch road: the engine's checks of the run parameters, then the family's batch run. A null
// entry stands for an utterance without samples.
transcribe_status run_batch_checked(transcribe_session* session, const std::vector<const std::vector<float>*>& audio,
                                    const transcribe_run_params& params);

}  // namespace sensevoice_test
