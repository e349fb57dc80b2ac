#pragma once
// Turning a window's kept tokens into timed segments, and the per-token timing heuristic.

#include "whisper-compat/detail/context.h"

#include <vector>

namespace whisper_compat {

struct SegmentRules {
  bool single_segment = false;  // also set for no-timestamps windows
  bool print_special = false;
  bool token_timestamps = false;
  float thold_pt = 0.01f;
  float thold_ptsum = 0.01f;
  int max_len = 0;
  bool split_on_word = false;
};

// Segments of one window starting at `seek` whose best decoder advanced by `seek_delta`.
std::vector<Segment> window_segments(const whisper_context& ctx, whisper_state& state,
                                     const std::vector<whisper_token_data>& tokens, std::int64_t seek,
                                     std::int32_t seek_delta, float no_speech_prob, const SegmentRules& rules);

// Fills t0/t1 of the segment's tokens: non-decreasing, inside [segment.t0, segment.t1].
void time_tokens(const whisper_context& ctx, whisper_state& state, Segment& segment, float thold_pt, float thold_ptsum);

}  // namespace whisper_compat
