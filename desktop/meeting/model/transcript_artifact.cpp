#include "desktop/meeting/model/transcript_artifact.h"

#include "support/base/text.h"

namespace hesk::meeting {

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
  for (std::string_view rest = transcript;;) {
    std::size_t line_end = rest.find('\n');
    std::string_view line = support::trim(rest.substr(0, line_end));
    if (!line.empty() && !(is_degenerate && is_degenerate(line))) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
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
