#pragma once
// Shared by the voxtral_realtime tests: tiny models written to a temporary folder and loaded
// through the C entry, the family's model and session behind the C handles, and runs and batches
// begun with the engine's own parameter checks.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voxtral_realtime_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kSecond = 16000;

transcribe::voxtral_realtime::Model& as_realtime(transcribe_model* model);
transcribe::voxtral_realtime::Session& as_realtime(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_voxtral_realtime::TinyVoxtralRealtime& model,
              transcribe_status& status, const test_voxtral_realtime::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_voxtral_realtime::TinyVoxtralRealtime& model,
                 const test_voxtral_realtime::GgufKeys* keys = nullptr,
                 const transcribe_model_params* params = nullptr);

// The rigged tiny model's geometry.
test_voxtral_realtime::Geometry rigged();

// Run parameters whose family option (the draft count) is `drafts`.
transcribe_run_params with_drafts(std::int32_t drafts);

// transcribe_run's road: the run parameters checked, the result cleared, the session's slot.
transcribe_status run(transcribe_session* session, const std::vector<float>& pcm, const transcribe_run_params& params);

// A stream begun as the engine would begin one: the run parameters checked first, then the
// session's slot.
transcribe_status begin_stream(transcribe_session* session, const transcribe_run_params& params, const void* ext);

// run_batch as the engine would begin it: the run parameters checked first, then the session's slot.
transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& clips,
                            const transcribe_run_params& params);

}  // namespace voxtral_realtime_test
