#pragma once
// Shared by the granite_speech tests: tiny models written to a temporary folder and loaded through
// the C entry, the family's model and session behind the C handles, and run_batch begun with the
// engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/granite/granite_model.h"
#include "testing/granite_models/tiny_granite.h"

#include <cstdint>
#include <string>
#include <vector>

namespace granite_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kSecond = 16000;

transcribe::granite::GraniteModel& as_granite(transcribe_model* model);
transcribe::granite::GraniteSession& as_granite(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_granite::TinyGranite& model,
              transcribe_status& status, const test_granite::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_granite::TinyGranite& model,
                 const test_granite::GgufKeys* keys = nullptr);

test_granite::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params);

}  // namespace granite_test
