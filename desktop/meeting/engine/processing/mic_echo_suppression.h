#pragma once
// Removing the microphone segments that only repeat the system track: without a headset the
// microphone hears the speakers, so its transcript echoes the remote side a little later and a
// little garbled. A microphone segment goes when its words match a nearby system segment closely
// enough, given what the capture's source-activity map says was audible at the time.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/audio_artifact.h"
#include "desktop/meeting/model/transcript_segment.h"

namespace hesk::meeting {

// A system segment is a candidate match for a microphone segment only this close in time.
inline constexpr std::uint64_t kEchoMaxStartDistanceMs = 5'500;
inline constexpr std::uint64_t kEchoMaxGapMs = 2'500;

// Source "mic" or speaker id "you", compared exactly.
bool is_mic_segment(const MeetingTranscriptSegment& segment);

// How alike a microphone text and a system text are, from 0 to 1: equal word lists 1, one joined
// word list inside the other (both of at least three words) 0.92, else the Dice coefficient of
// their distinct words.
float mic_echo_text_similarity(std::string_view mic_text, std::string_view system_text);

// The closest system segment of `segments` to a microphone segment: the most similar candidate
// in the time window, on equal similarity the one nearer in time (start distance + gap), on a
// full tie the earlier. No index when no candidate shares a word.
struct MicEchoMatch {
  std::optional<std::size_t> system_index;
  float similarity = 0;
};
MicEchoMatch best_system_echo_match(const MeetingTranscriptSegment& mic,
                                    std::span<const MeetingTranscriptSegment> segments);

// The activity map of a source-activity file's text: its artifact's rows, else the rows of a
// document whose other members are broken; else none, with one warning naming `path_text`.
std::vector<SourceActivitySegment> read_source_activity_map(std::string_view text, std::string_view path_text);

// The segments to keep, in input order. Never fails: a missing or unreadable activity file only
// leaves the text evidence. Without both a microphone and a system segment the list comes back
// as it was and the file is not read.
std::vector<MeetingTranscriptSegment> suppress_mic_echo_segments(
    std::vector<MeetingTranscriptSegment> segments, const std::optional<std::filesystem::path>& source_activity_path);

}  // namespace hesk::meeting
