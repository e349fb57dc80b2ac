#include "desktop/meeting/model/diarization.h"

#include <algorithm>

namespace hesk::meeting {

namespace {

std::string role_for(std::string_view source) {
  if (source == "mic") return "local_user";
  if (source == "system") return "remote_speaker";
  return "unknown";
}

float confidence_for(std::string_view source) {
  if (source == "mic") return 0.95F;
  if (source == "system") return 0.7F;
  return 0.5F;
}

}  // namespace

MeetingDiarizationArtifact build_source_diarization(const std::vector<MeetingTranscriptSegment>& segments,
                                                    const std::optional<std::string>& error, std::uint64_t now_ms) {
  MeetingDiarizationArtifact out;
  out.schema_version = 1;
  out.status = error ? "failed" : "completed";
  out.method = kSourceTrackMethod;
  for (const MeetingTranscriptSegment& s : segments) {
    bool known = std::any_of(out.speakers.begin(), out.speakers.end(), [&](const MeetingDiarizationSpeaker& speaker) {
      return speaker.speaker_id == s.speaker_id;
    });
    if (!known) out.speakers.push_back({s.speaker_id, s.speaker_name, s.source, role_for(s.source)});
    out.segments.push_back({s.speaker_id, s.speaker_name, s.source, s.start_ms, s.end_ms, confidence_for(s.source),
                            std::string(kSourceTrackMethod)});
  }
  out.generated_at_ms = now_ms;
  out.error = error;
  return out;
}

std::string encode_diarization_artifact(const MeetingDiarizationArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

}  // namespace hesk::meeting
