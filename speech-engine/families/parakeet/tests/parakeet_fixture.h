#pragma once
// Shared by the parakeet tests: tiny models written to a temporary folder and loaded through the
// C entry, and the family's model and session behind the C handles.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/parakeet/parakeet_model.h"
#include "testing/parakeet_models/tiny_parakeet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parakeet_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

transcribe::parakeet::ParakeetModel& as_parakeet(transcribe_model* model);
transcribe::parakeet::ParakeetSession& as_parakeet(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model,
              transcribe_status& status, const test_parakeet::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model);

// Test audio switched between loud and near silent every 3000 samples, so the encoder frames
// (and what a random head emits from them) change along the stream.
std::vector<float> speech_like_audio(std::int32_t n, std::uint32_t seed = 3);

// A rigged geometry that emits `script` (TDT or RNN-T head) and then blanks.
test_parakeet::Geometry rigged(const std::string& head, std::vector<test_parakeet::RigStep> script,
                               std::int32_t blank_duration = 1);

// Runs `audio` on a new session of the model with an abort callback that counts its calls: first
// twice with one that never stops, then with one that stops just past half of the calls the
// second run made of it (so inside a graph, past the family's own check before the encoder), then
// with the first again. The stopped run must end as aborted and the last one give what the first
// gave, the encoder's output included.
void expect_a_stop_inside_a_graph_leaves_the_session_usable(transcribe_model* model, const std::vector<float>& audio);

}  // namespace parakeet_test
