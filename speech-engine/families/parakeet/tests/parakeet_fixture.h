#pragma once
// Shared by the parakeet tests: tiny models written to a temporary folder and loaded through the
// C entry, sessions, test audio, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/parakeet/parakeet_model.h"
#include "testing/parakeet_models/tiny_parakeet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parakeet_test {

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

transcribe::parakeet::ParakeetModel& as_parakeet(transcribe_model* model);
transcribe::parakeet::ParakeetSession& as_parakeet(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model,
              transcribe_status& status, const test_parakeet::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model);

SessionPtr open_session(transcribe_model* model, std::int32_t n_threads = 1, std::int32_t precision = 0);

// n samples at 16 kHz: two tones under fixed-seed noise.
std::vector<float> test_audio(std::int32_t n, std::uint32_t seed = 3);

transcribe_run_params default_run_params();

// A rigged geometry that emits `script` (TDT or RNN-T head) and then blanks.
test_parakeet::Geometry rigged(const std::string& head, std::vector<test_parakeet::RigStep> script,
                               std::int32_t blank_duration = 1);

// Largest |a - e| / (abs_tol + rel_tol |e|); at most 1 is within tolerance. Sizes must match.
double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol);

}  // namespace parakeet_test
