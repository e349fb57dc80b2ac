#pragma once
// Shared by the cohere tests: tiny models written to a temporary folder and loaded through the C
// entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/cohere/cohere_model.h"
#include "testing/cohere_models/tiny_cohere.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cohere_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

// Engine log levels.
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;

transcribe::cohere::CohereModel& as_cohere(transcribe_model* model);
transcribe::cohere::CohereSession& as_cohere(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_cohere::TinyCohere& model, transcribe_status& status,
              const test_cohere::GgufKeys* keys = nullptr, const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_cohere::TinyCohere& model,
                 const transcribe_model_params* params = nullptr);

// A rigged geometry whose decoder emits `script`.
test_cohere::Geometry rigged(std::vector<std::int32_t> script);

// A session with the given n_ctx, opened through the C interface.
SessionPtr open_session_with_ctx(transcribe_model* model, std::int32_t n_ctx, std::int32_t n_threads = 1,
                                 std::int32_t precision = 0);

}  // namespace cohere_test
