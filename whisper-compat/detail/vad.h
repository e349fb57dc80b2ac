#pragma once
// Voice-activity detection inside the full decoding: speech spans of the input, the stitched
// buffer that is decoded instead, and the mapping of processed times back to the input.

#include "whisper-compat/detail/context.h"

#include <utility>
#include <vector>

namespace whisper_compat {

// Detects speech with the state's cached detector (loaded from the call's model path on first
// use) and builds the processed buffer and time map. False when detection cannot run; true with
// an empty buffer when there is no speech.
bool vad_stitch(whisper_state& state, const whisper_full_params& params, const float* samples, int n_samples,
                std::vector<float>& processed);

// Processed ticks → input ticks by linear interpolation between the map's points.
std::int64_t map_segment_time(const whisper_state& state, std::int64_t processed);
// The per-span rule of token times: linear inside a span, snapped to the nearer edge in a gap.
std::int64_t map_token_time(const whisper_state& state, std::int64_t processed);

// Concatenates the spans (ticks) of the input with their overlap and a fixed silence between
// them, and records where each span sits in the new buffer and the processed → input time map.
void stitch(const std::vector<std::pair<float, float>>& spans, float samples_overlap, const float* samples,
            int n_samples, std::vector<float>& processed, std::vector<VadSpan>& out_spans, std::vector<MapPoint>& map);

int full_with_state(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const float* samples,
                    int n_samples);

}  // namespace whisper_compat
