#pragma once
// Timed segments read back from a meeting's transcript files: the "segments" array of a JSON
// transcript, and the "[mm:ss Speaker] text" lines of a text transcript.

#include <string_view>
#include <vector>

#include "desktop/meeting/engine/library/cached_artifacts.h"
#include "support/json/value.h"

namespace hesk::meeting {

// One element of a "segments" array, or none when it has no text after trimming. Start and end
// come from the first of the display, speech, transcript and plain members holding a
// non-negative integer (start 0 when none, end never below start); a missing source is
// "meeting"; missing speaker fields fall back to "you"/"You" for the microphone track and to
// "speaker_1"/"Speaker 1" otherwise.
std::optional<MeetingCachedTranscriptSegment> segment_from_json(const support::json::Value& element);

// Every usable element of `array`, in array order.
std::vector<MeetingCachedTranscriptSegment> segments_from_json(const support::json::Array& array);

// Stable sort by start, then end, then speaker id byte by byte.
void sort_cached_segments(std::vector<MeetingCachedTranscriptSegment>& segments);

// The lines "[start speaker_name] text" of the segments, start as mm:ss, joined by line feeds.
std::string render_cached_segments(const std::vector<MeetingCachedTranscriptSegment>& segments);

// The lines "[h:mm:ss Speaker] text" or "[mm:ss Speaker] text" of `text`, in order, as segments
// of the source "meeting" starting and ending at the stamp. A line without a stamp, a speaker
// or text, or with a stamp that is not two or three unsigned numbers, is skipped.
std::vector<MeetingCachedTranscriptSegment> parse_timestamped_transcript_lines(std::string_view text);

}  // namespace hesk::meeting
