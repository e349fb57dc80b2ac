#pragma once
// The transcript artifact a meeting's transcription leaves beside its audio, its strict reader,
// and the rule that gives a transcript without timings one segment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingTranscriptArtifact {
  std::uint8_t schema_version = 1;
  std::string provider;  // "transcribe-cpp" or "whisper.cpp"
  std::string status;    // "completed", "failed", "skipped_empty_audio", "skipped_missing_local_model"
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::string source_wav;
  std::vector<std::string> source_wavs;
  std::optional<std::string> diarization_json_path;
  std::optional<std::string> final_diarization_json_path;
  std::optional<std::string> final_transcript_json_path;
  std::string transcript;
  std::optional<std::string> cleaned_transcript;
  std::string cleanup_status;
  std::optional<std::string> cleanup_provider;
  std::optional<std::string> cleanup_model;
  std::optional<std::uint64_t> cleanup_latency_ms;
  std::optional<std::string> cleanup_error;
  std::vector<MeetingTranscriptSegment> segments;
  std::uint64_t audio_duration_ms = 0;
  std::uint64_t samples_written = 0;
  std::optional<std::uint64_t> latency_ms;
  std::uint64_t generated_at_ms = 0;
  std::optional<std::string> error;

  bool operator==(const MeetingTranscriptArtifact&) const = default;

  static support::json::RecordDescriptor<MeetingTranscriptArtifact> describe();
};

// The whole text of a transcript file as an artifact, or the first fault in it. Nothing is
// repaired or defaulted: a file this rejects is no usable saved transcript.
support::Result<MeetingTranscriptArtifact> read_transcript_artifact(std::string_view text);

// The file's text: pretty-printed, every member written, no line feed at the end.
std::string encode_transcript_artifact(const MeetingTranscriptArtifact& artifact);

// A path as the records write it: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The segments an artifact is written with. Given segments are kept as they are. Without any,
// the transcript's lines that are neither blank nor rejected by `is_degenerate` (each trimmed,
// joined with "\n") become one segment over the whole recording, labelled by the transcribed
// file's name; a transcript with no such line gives no segment.
std::vector<MeetingTranscriptSegment> artifact_segments(std::vector<MeetingTranscriptSegment> segments,
                                                        std::string_view transcript,
                                                        const std::filesystem::path& transcribed_wav,
                                                        std::uint64_t audio_duration_ms,
                                                        const std::function<bool(std::string_view)>& is_degenerate);

}  // namespace hesk::meeting
