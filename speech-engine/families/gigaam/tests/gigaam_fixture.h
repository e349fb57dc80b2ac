#pragma once
// Shared by the gigaam tests: tiny models written to a temporary folder and loaded through the C
// entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/gigaam/gigaam_model.h"
#include "testing/gigaam_models/tiny_gigaam.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gigaam_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kOneSecond = 16000;

transcribe::gigaam::GigaamModel& as_gigaam(transcribe_model* model);
transcribe::gigaam::GigaamSession& as_gigaam(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_gigaam::TinyGigaam& model, transcribe_status& status,
              const test_gigaam::GgufKeys* keys = nullptr, const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_gigaam::TinyGigaam& model);

// A rigged RNN-T geometry that emits `script`.
test_gigaam::Geometry rigged_rnnt(std::vector<std::int32_t> script);

}  // namespace gigaam_test
