#pragma once
// Several utterances in one call. Utterances that fit one window are encoded one by one and then
// decoded together, a token at a time for all of them, through one batched step graph over a
// batched key/value cache. Long utterances, utterances the shared decoder cannot take and whole
// batches whose back end or options rule batching out go through the single-utterance run.
// Each utterance ends as one batch record on the session, in input order.

#include "speech-engine/include/transcribe.h"

#include <cstddef>
#include <cstdint>

struct transcribe_session;

namespace transcribe::whisper {

class WhisperSession;

// The run_batch slot of the whisper registry row. Appends one batch record per utterance when
// the call succeeds; the status is that of the call, each utterance's outcome is in its record.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const std::int32_t* n_samples,
                            std::int32_t n_utterances, const transcribe_run_params& params);

// One run per utterance, each record appended as soon as its utterance is finished.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const std::int32_t* n_samples,
                                   std::int32_t n_utterances, const transcribe_run_params& params);

// Frees the session's graph context and makes a new metadata-only one of exactly `bytes`
// (never reusing the old one, so a graph of another shape starts from an empty context).
bool recreate_compute_ctx(WhisperSession& session, std::size_t bytes);

// Key positions of the batched cache for a prefix of `prefix_len` ids: 256 doubled until it
// holds the prefix and 256 more tokens, limited to the decoder context.
std::int32_t batch_kv_cap(std::int32_t prefix_len, std::int32_t n_text_ctx);

// The first key window of the step graph: 64, or the largest power of two within a smaller cap.
std::int32_t initial_kv_window(std::int32_t cap);

// The window that lets `position` be written: `current` when it already fits, else doubled
// until it does, at most `cap`.
std::int32_t grown_kv_window(std::int32_t current, std::int32_t position, std::int32_t cap);

}  // namespace transcribe::whisper
