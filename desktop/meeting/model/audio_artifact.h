#pragma once
// The manifest of one merge of a meeting's tracks ("meeting.audio.json", written byte for byte
// again as "meeting.source-activity.json") with its map of which track carried sound when.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct SourceActivitySegment {
  std::string source;  // written as "local_mic", "system_audio", "overlap" or "silence"; read as any text
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // exclusive
  float mic_rms = 0;
  float system_rms = 0;

  bool operator==(const SourceActivitySegment&) const = default;

  static support::json::RecordDescriptor<SourceActivitySegment> describe();
};

struct MeetingAudioArtifact {
  std::uint8_t schema_version = 1;
  std::string status = "completed";
  std::string mic_wav;
  std::string system_wav;
  std::optional<std::string> merged_wav;
  std::optional<std::string> source_activity_path;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t samples_written = 0;
  std::vector<SourceActivitySegment> source_activity_segments;
  std::uint64_t generated_at_ms = 0;
  std::optional<std::string> error;

  bool operator==(const MeetingAudioArtifact&) const = default;

  static support::json::RecordDescriptor<MeetingAudioArtifact> describe();
};

// Both files' text: pretty-printed, no line feed at the end.
std::string encode_audio_artifact(const MeetingAudioArtifact& artifact);

// A manifest's text, or the reader's error ("missing field `...`", "invalid length 3, expected
// struct MeetingAudioArtifact with 13 elements", ...).
support::Result<MeetingAudioArtifact> read_audio_artifact(std::string_view text);

}  // namespace hesk::meeting
