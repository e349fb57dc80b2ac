#pragma once
// The live transcript of a running meeting: the payload the engine holds and sends to the UI, the
// durable lines of "live/live-transcript.jsonl" and the manifest "live/live-manifest.json". Also
// two small walks other meeting code shares.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingLiveTranscriptChunk {
  std::uint64_t chunk_index = 0;
  std::string source;  // "mic" or "system"
  std::string speaker_id;
  std::string speaker_name;
  std::uint64_t timestamp_ms = 0;
  std::string text;
  bool is_final = true;

  bool operator==(const MeetingLiveTranscriptChunk&) const = default;

  static support::json::RecordDescriptor<MeetingLiveTranscriptChunk> describe();
};

struct MeetingLiveTranscriptPayload {
  std::optional<std::string> session_id;
  // "idle", "disabled", "running", "running_with_errors", "stopped" or "skipped"
  std::string status = "idle";
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::vector<MeetingLiveTranscriptChunk> chunks;
  std::optional<std::string> error;
  std::uint64_t dropped_audio_chunks = 0;

  bool operator==(const MeetingLiveTranscriptPayload&) const = default;

  static support::json::RecordDescriptor<MeetingLiveTranscriptPayload> describe();
};

struct PersistedLiveWord {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float prob = 0;

  bool operator==(const PersistedLiveWord&) const = default;

  static support::json::RecordDescriptor<PersistedLiveWord> describe();
};

struct PersistedLiveSegment {
  std::uint64_t chunk_index = 0;
  std::string source;
  std::string speaker_id;
  std::string speaker_name;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::vector<PersistedLiveWord> words;

  bool operator==(const PersistedLiveSegment&) const = default;

  static support::json::RecordDescriptor<PersistedLiveSegment> describe();
};

struct LiveManifest {
  std::string model;
  std::string language;
  std::uint64_t last_covered_ms = 0;

  bool operator==(const LiveManifest&) const = default;

  static support::json::RecordDescriptor<LiveManifest> describe();
};

// The payload for the command reply and the UI event: compact, every member written.
std::string encode_live_payload(const MeetingLiveTranscriptPayload& payload);

// One record of the durable transcript as appended to its file: compact, then a line feed.
std::string encode_live_line(const PersistedLiveSegment& segment);

// The manifest file's text: compact, no line feed.
std::string encode_live_manifest(const LiveManifest& manifest);

// The complete records of the durable transcript's text, in file order. Blank lines and lines
// that do not hold exactly one valid record (a line cut short by a crash, say) are skipped.
std::vector<PersistedLiveSegment> read_live_transcript_lines(std::string_view text);

// The manifest file's text; missing members take their defaults.
support::Result<LiveManifest> read_live_manifest(std::string_view text);

// The next segment at or after `position` that belongs to the system track (source exactly
// "system" or speaker id exactly "speaker_1"); `position` moves past it. None at the end.
const MeetingTranscriptSegment* find_system_track_segment(std::span<const MeetingTranscriptSegment> segments,
                                                          std::size_t& position);

// The next of `names`, from `position` on, that is a regular file in `folder`; `position` moves
// past it. None when the list is used up.
std::optional<std::filesystem::path> first_existing_file(const std::filesystem::path& folder,
                                                         std::span<const std::string_view> names,
                                                         std::size_t& position);

}  // namespace hesk::meeting
