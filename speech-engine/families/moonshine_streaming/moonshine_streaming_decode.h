#pragma once
// What the whole-utterance, batch and stream paths share: the greedy decoding loop with its
// generation budget, the decode over every committed frame of a stream, the geometry of the
// encoder windows, and the bound the adapter's position table puts on the audio.

#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine_streaming {

// Sums over the encoder layers of (left − 1) for left windows of 2 or more and of (right − 1) for
// right windows of 1 or more, saturated to 32 bits.
std::int32_t left_context_of(const MoonshineStreamingHParams& h);
std::int32_t lookahead_of(const MoonshineStreamingHParams& h);

// The tokens a decode over n_frames committed frames may produce: 6.5 per second of audio plus
// 24, at most the position count.
std::int32_t generation_budget(const MoonshineStreamingHParams& h, std::int64_t n_frames);

// Greedy decoding over the n_frames cross frames of the ready cache, into the session result.
// Reaching the budget sets the truncated flag, logs a warning and keeps the text (0).
transcribe_status decode_with_budget(MoonshineStreamingSession& s, std::int32_t n_frames, bool final);

// A stream decode: the cache for every committed frame, the host rows uploaded, then greedy
// decoding; n_decoded follows on success.
transcribe_status decode(MoonshineStreamingSession& s, bool final);

// A copy of the samples right-padded with zeros to a multiple of m.
std::vector<float> pad_to_multiple(const float* samples, std::int64_t n, std::int64_t m);

// The samples an utterance is encoded from: padded to whole input frames and, when its encoder
// frames would pass the position table, cut to the frames the table covers plus the lookahead
// that keeps their values those of the whole audio. `frames_cut` tells whether audio was dropped.
std::vector<float> utterance_samples(const MoonshineStreamingHParams& h, const float* pcm, std::int32_t n_samples,
                                     bool& frames_cut);

// The warning of audio dropped at the position table.
void warn_position_table(const MoonshineStreamingHParams& h, const char* stage);

// The text of the tokens, one leading space dropped.
std::string transcript(const MoonshineStreamingModel& m, const std::vector<std::int32_t>& tokens);

}  // namespace transcribe::moonshine_streaming
