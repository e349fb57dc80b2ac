#pragma once
// Shared by the medasr tests: tiny models written to a temporary folder and loaded through the C
// entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/medasr/medasr_model.h"
#include "testing/medasr_models/tiny_medasr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace medasr_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

inline constexpr std::int32_t kOneSecond = 16000;

transcribe::medasr::MedAsrModel& as_medasr(transcribe_model* model);
transcribe::medasr::MedAsrSession& as_medasr(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_medasr::TinyMedAsr& model, transcribe_status& status,
              const test_medasr::GgufKeys* keys = nullptr, const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_medasr::TinyMedAsr& model);

// Retypes or reshapes a tensor of the model, keeping (or zero-extending) its values.
void retype(test_medasr::TinyMedAsr& model, const std::string& name, ggml_type type);
void reshape(test_medasr::TinyMedAsr& model, const std::string& name, std::vector<std::int64_t> ne);

}  // namespace medasr_test
