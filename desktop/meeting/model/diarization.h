#pragma once
// The diarization written beside a transcript: speakers told apart by capture track, not by voice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/model/transcript_segment.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kSourceTrackMethod = "source_track_v1";

struct MeetingDiarizationSpeaker {
  std::string speaker_id;
  std::string speaker_name;
  std::string source;
  std::string role;  // "local_user", "remote_speaker" or "unknown"

  bool operator==(const MeetingDiarizationSpeaker&) const = default;

  static support::json::RecordDescriptor<MeetingDiarizationSpeaker> describe();
};

struct MeetingDiarizationSegment {
  std::string speaker_id;
  std::string speaker_name;
  std::string source;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float confidence = 0;
  std::string method;

  bool operator==(const MeetingDiarizationSegment&) const = default;

  static support::json::RecordDescriptor<MeetingDiarizationSegment> describe();
};

struct MeetingDiarizationArtifact {
  std::uint8_t schema_version = 1;
  std::string status;  // "completed" or "failed"
  std::string method;
  std::vector<MeetingDiarizationSpeaker> speakers;
  std::vector<MeetingDiarizationSegment> segments;
  std::uint64_t generated_at_ms = 0;
  std::optional<std::string> error;

  bool operator==(const MeetingDiarizationArtifact&) const = default;

  static support::json::RecordDescriptor<MeetingDiarizationArtifact> describe();
};

// One speaker per distinct speaker id in order of first appearance, one diarization segment per
// transcript segment; "failed" when the transcript carries an error.
MeetingDiarizationArtifact build_source_diarization(const std::vector<MeetingTranscriptSegment>& segments,
                                                    const std::optional<std::string>& error, std::uint64_t now_ms);

std::string encode_diarization_artifact(const MeetingDiarizationArtifact& artifact);

}  // namespace hesk::meeting
