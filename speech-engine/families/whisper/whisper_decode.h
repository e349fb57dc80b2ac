#pragma once
// Single-utterance whisper decoding: log-mel features for the whole buffer, 30-second windows,
// the encoder pass, a greedy (or, on fallback, sampled) token loop over the key/value cache with
// the timestamp rules, temperature fallback on degenerate windows, and timed segments.

#include "speech-engine/families/whisper/whisper_run_plan.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

struct transcribe_model;
struct transcribe_session;

namespace transcribe::whisper {

class WhisperSession;

// The run slot of the whisper registry row.
transcribe_status run(transcribe_session* session, const float* pcm, std::int32_t n_samples,
                      const transcribe_run_params& params);
// True only for a run extension tagged "WHRN".
bool accepts_ext(const transcribe_model* model, std::int32_t context, std::uint32_t tag);
// The extension record's size and tag.
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params& params);

// The timing report of the last run, at log level 4.
void print_perf(const WhisperSession& session);

// The key window of the step graph used on GPU back ends: the smallest 256 * 2^k that holds the
// prefix and the 256 steps after it, but never more than the decoder context `n_ctx`.
std::int32_t step_kv_window(std::int32_t prefix_length, std::int32_t n_ctx);

}  // namespace transcribe::whisper
