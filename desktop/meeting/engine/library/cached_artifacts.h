#pragma once
// What the library scan gives back for one meeting: the folder chosen, its audio and the
// transcript with its timed segments, as the front end reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingCachedTranscriptSegment {
  std::string source;  // "mic", "system", "meeting", ...
  std::string speaker_id;
  std::string speaker_name;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never below start_ms
  std::string text;          // trimmed, never empty

  bool operator==(const MeetingCachedTranscriptSegment&) const = default;

  static support::json::RecordDescriptor<MeetingCachedTranscriptSegment> describe();
};

// Paths are held as text (lossy for names that are not UTF-8), the form the reply carries.
struct MeetingCachedArtifacts {
  std::optional<std::string> meeting_id;  // the caller's id, unchanged
  std::string artifact_dir;
  std::optional<std::string> audio_path;
  std::optional<std::uint64_t> audio_duration_ms;
  std::optional<std::string> transcript_path;
  std::string transcript_source = "none";  // "final", "merged", "track", "raw" or "none"
  std::string transcript;
  std::vector<MeetingCachedTranscriptSegment> segments;

  bool operator==(const MeetingCachedArtifacts&) const = default;

  static support::json::RecordDescriptor<MeetingCachedArtifacts> describe();
};

}  // namespace hesk::meeting
