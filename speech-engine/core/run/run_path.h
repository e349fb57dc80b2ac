#pragma once
// The run path behind transcribe_run: argument and run-parameter checks against what the
// session's model can do, then a reset of the session, then the family's run. A run refused by
// the checks leaves the previous result untouched; a run that passes them starts from an empty
// result.

#include "speech-engine/include/transcribe.h"

struct transcribe_model;
struct transcribe_session;

namespace transcribe {

// Runs inside the entry's exception barrier.
transcribe_status transcribe_run_impl(transcribe_session* session, const float* pcm, int32_t n_samples,
                                      const transcribe_run_params* params);

// Range checks, then timestamps, languages and the translation pair: TRANSCRIBE_OK,
// TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE or
// TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS.
transcribe_status transcribe_validate_run_params(const transcribe_session* session,
                                                 const transcribe_run_params& params);

// Warns (without refusing) about punctuation or normalisation requests the model ignores.
void transcribe_warn_pnc_itn(const transcribe_model* model, const transcribe_run_params& params);

// The caller's run record copied over the defaults as far as its struct_size reaches (null: the
// defaults). struct_size keeps the caller's value.
transcribe_run_params run_params_with_defaults(const transcribe_run_params* given);

}  // namespace transcribe
