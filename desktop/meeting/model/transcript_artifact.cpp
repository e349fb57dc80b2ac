/*
 * Converts a transcript artifact to JSON text and back, and prepares the segment list stored in
 * it. Reading and writing go through the one descriptor below, so keys and member types agree in
 * both directions. When a transcription gave no segments, the plain transcript is filtered line by
 * line and labelled through the track helpers.
 */
#include "desktop/meeting/model/transcript_artifact.h"

#include "support/base/text.h"

namespace hesk::meeting {

// The quoted names are the keys in the saved file, so renaming one changes the file format.
// Members held as std::optional are listed with json::optional and the others with json::field; a
// new member needs the matching kind.
support::json::RecordDescriptor<MeetingTranscriptArtifact> MeetingTranscriptArtifact::describe() {
  namespace json = support::json;
  using A = MeetingTranscriptArtifact;
  return json::record(
      "MeetingTranscriptArtifact", json::field("schema_version", &A::schema_version),
      json::field("provider", &A::provider), json::field("status", &A::status),
      json::optional("language", &A::language), json::optional("model", &A::model),
      json::field("source_wav", &A::source_wav), json::field("source_wavs", &A::source_wavs),
      json::optional("diarization_json_path", &A::diarization_json_path),
      json::optional("final_diarization_json_path", &A::final_diarization_json_path),
      json::optional("final_transcript_json_path", &A::final_transcript_json_path),
      json::field("transcript", &A::transcript), json::optional("cleaned_transcript", &A::cleaned_transcript),
      json::field("cleanup_status", &A::cleanup_status), json::optional("cleanup_provider", &A::cleanup_provider),
      json::optional("cleanup_model", &A::cleanup_model), json::optional("cleanup_latency_ms", &A::cleanup_latency_ms),
      json::optional("cleanup_error", &A::cleanup_error), json::field("segments", &A::segments),
      json::field("audio_duration_ms", &A::audio_duration_ms), json::field("samples_written", &A::samples_written),
      json::optional("latency_ms", &A::latency_ms), json::field("generated_at_ms", &A::generated_at_ms),
      json::optional("error", &A::error));
}

support::Result<MeetingTranscriptArtifact> read_transcript_artifact(std::string_view text) {
  auto artifact = support::json::decode<MeetingTranscriptArtifact>(text);
  if (!artifact) return std::unexpected(artifact.error().text());
  return std::move(*artifact);
}

std::string encode_transcript_artifact(const MeetingTranscriptArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

std::string path_text(const std::filesystem::path& path) { return support::from_utf8_lossy(path.native()); }

std::vector<MeetingTranscriptSegment> artifact_segments(std::vector<MeetingTranscriptSegment> segments,
                                                        std::string_view transcript,
                                                        const std::filesystem::path& transcribed_wav,
                                                        std::uint64_t audio_duration_ms,
                                                        const std::function<bool(std::string_view)>& is_degenerate) {
  if (!segments.empty()) return segments;
  std::string kept;
  // The exit sits inside the loop so that a last line without a line feed is still handled:
  // "a\n\nb" is seen as "a", "" and "b", and kept becomes "a\nb".
  for (std::string_view rest = transcript;;) {
    std::size_t line_end = rest.find('\n');
    std::string_view line = support::trim(rest.substr(0, line_end));
    // An empty is_degenerate rejects nothing; it is tested first because calling an empty
    // std::function throws.
    if (!line.empty() && !(is_degenerate && is_degenerate(line))) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line forever.
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 1);
  }
  if (kept.empty()) return segments;
  segments.push_back(MeetingTranscriptSegment{
      .source = track_source_label(transcribed_wav),
      .speaker_id = track_speaker_id(transcribed_wav),
      .speaker_name = track_speaker_name(transcribed_wav),
      .start_ms = 0,
      .end_ms = audio_duration_ms,
      .text = std::move(kept),
  });
  return segments;
}

}  // namespace hesk::meeting
