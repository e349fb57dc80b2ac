#pragma once
// From emitted tokens to a session result: hidden tokens dropped, token and word times, words
// opened at the word-boundary mark, one segment, and the requested timestamp detail.

#include "speech-engine/families/parakeet/parakeet_decoder.h"
#include "speech-engine/families/parakeet/parakeet_model.h"

#include <string_view>

namespace transcribe::parakeet {

// Control tokens and locale tags such as "<en-US>" never reach the text unless asked for.
bool is_hidden_token(const Tokenizer& tokenizer, std::int32_t id);
bool is_locale_tag(std::string_view text);

// Whether the run asks to keep control and locale tokens in the result: the family option 1.
bool keeps_special_tokens(const transcribe_run_params& params);

// Fills the session result from `tokens` (frame times scaled by frame_ms, none past end_ms). With
// no kept token the result stays cleared and not valid.
void build_result(ParakeetSession& session, const std::vector<EmittedToken>& tokens, double frame_ms,
                  std::int64_t end_ms, const transcribe_run_params& params);

// The end of `n_samples` of 16 kHz audio in whole milliseconds, as a stream counts it.
std::int64_t audio_end_ms(std::int64_t n_samples);

// Runs the model's head over T rows of d_model host floats of `n_samples` of audio, then
// build_result. A failing decode returns its status and leaves the result cleared. batch_index
// -1 for a single run.
transcribe_status decode_and_build(ParakeetSession& session, const float* rows, std::int32_t n_frames,
                                   std::int32_t n_samples, const transcribe_run_params& params,
                                   std::int32_t batch_index, const char* dump_name);

}  // namespace transcribe::parakeet
