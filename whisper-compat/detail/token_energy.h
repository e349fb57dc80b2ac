#pragma once
// The audio side of token timing: an energy envelope of the call's input, and the move of each
// text token's edges towards where that envelope says the audio is loud.

#include "whisper-compat/include/whisper.h"

#include <cstdint>
#include <vector>

namespace whisper_compat {

// Mean absolute value of the samples within 32 on either side of each sample.
std::vector<float> energy_envelope(const float* samples, int n_samples);

// Moves the edges of the text tokens (ids below `eot`) of one segment: a start in quiet audio
// moves forward to the first loud sample, a start in loud audio moves back while the audio before
// it stays loud; ends mirror that. Loud means above half the envelope's mean over the token and
// 2000 samples on either side; an edge is judged 32 samples inside the token, where the envelope
// holds only the token's own audio. A token never crosses its neighbours or the segment's bounds,
// and a token with no loud sample of its own keeps its times. Times are ticks on the envelope's
// own timeline.
void snap_token_edges(const std::vector<float>& energy, whisper_token eot, std::int64_t segment_t0,
                      std::int64_t segment_t1, std::vector<whisper_token_data>& tokens);

}  // namespace whisper_compat
