#pragma once
// One clip through the model as a live stream would see it: framed by silence (32 tokens before,
// delay + 11 after), encoded, the fixed prompt of bos and streaming pads prefilled, then decoded
// one position per audio token, step by step or speculatively with a verify pass over drafts
// taken from the clip's own history (both give the same tokens).

#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::voxtral_realtime {

// The draft count of a run: the family option of a record of at least 60 bytes (0 step
// decoding, negative 1, else at most 8), 1 otherwise.
std::int32_t draft_count(const transcribe_run_params& params);

// Samples of the framed clip: 32 tokens of silence, the samples, silence up to a whole token and
// delay + 11 tokens of silence.
std::vector<float> framed_clip(const HParams& h, const float* samples, std::int32_t count, std::int32_t delay);

// The prompt: bos and 32 + delay streaming pads.
std::vector<std::int32_t> prompt_tokens(const Model& model, std::int32_t delay);

// Everything of one clip except the session result; `text` receives the transcript.
transcribe_status run_clip(Session& session, const Model& model, const float* samples, std::int32_t count,
                           std::int32_t delay, bool dump, std::int32_t drafts, std::string& text);

}  // namespace transcribe::voxtral_realtime
