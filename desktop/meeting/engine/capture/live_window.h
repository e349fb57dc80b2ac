#pragma once
// How the live transcript cuts each source's audio into windows: one sliding buffer per source,
// a window due every step of new audio, reaching back up to the context length, and the rule that
// keeps only the text the previous window of that source has not already published.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/capture/live_transcript_settings.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/live_transcript.h"
#include "desktop/meeting/model/transcript_segment.h"

namespace hesk::meeting {

// A segment starting this close before the end of what the previous window covered still counts
// as new: words at a window's edge come out a little early.
inline constexpr std::uint64_t kLiveOverlapToleranceMs = 500;

// Positions are absolute sample indexes of the source, counted from the first sample this worker
// received for it.
struct LiveSourceBuffer {
  MeetingSource source = MeetingSource::mic;
  std::vector<std::int16_t> samples;  // held for the next windows
  std::uint64_t base = 0;             // index of samples[0]
  std::uint64_t next_due = 0;         // end at which the next window is due; 0 until the first cut is planned
  std::uint64_t covered_end = 0;      // end of the last window cut
};

// File names and speaker of a source: "mic"/"you"/"You" and "system"/"speaker_1"/"Speaker 1".
struct LiveSourceLabels {
  std::string_view label;
  std::string_view speaker_id;
  std::string_view speaker_name;
};
const LiveSourceLabels& live_source_labels(MeetingSource source);

struct LiveWindow {
  std::vector<std::int16_t> samples;
  std::uint64_t start_ms = 0;    // of the window's first sample
  std::uint64_t overlap_ms = 0;  // how much of its beginning the previous window already covered
};

// The next window when one is due, consuming it (a window that then fails is never cut again)
// and dropping the held audio before its start once the buffer outgrew the context.
std::optional<LiveWindow> cut_live_window(LiveSourceBuffer& buffer, const LiveTranscriptSettings& settings);

// "live-{label}-{start ms, at least 10 digits}": the window WAV's name without ".wav", and the
// stem of the engine's output files for it.
std::string live_window_stem(MeetingSource source, std::uint64_t start_ms);

// The window's transcript segments (times from the window start) that are new, as published
// chunks numbered from `first_index`, in order. Blank texts and segments that start more than
// the tolerance before the overlap's end are dropped; a kept one is stamped no earlier than the
// overlap's end.
std::vector<MeetingLiveTranscriptChunk> new_live_chunks(const std::vector<MeetingTranscriptSegment>& segments,
                                                        const LiveWindow& window, MeetingSource source,
                                                        std::uint64_t first_index);

}  // namespace hesk::meeting
