/*
 * Derives a diarization from transcript segments alone, with no audio involved.
 * build_source_diarization walks the segments once, collecting distinct speakers and copying each
 * segment's times, while role_for and confidence_for turn the segment's source into a role and a
 * fixed score. The describe() methods then define the JSON that encode_diarization_artifact
 * writes.
 */
#include "desktop/meeting/model/diarization.h"

#include <algorithm>

namespace hesk::meeting {

support::json::RecordDescriptor<MeetingDiarizationSpeaker> MeetingDiarizationSpeaker::describe() {
  namespace json = support::json;
  using S = MeetingDiarizationSpeaker;
  return json::record("MeetingDiarizationSpeaker", json::field("speaker_id", &S::speaker_id),
                      json::field("speaker_name", &S::speaker_name), json::field("source", &S::source),
                      json::field("role", &S::role));
}

support::json::RecordDescriptor<MeetingDiarizationSegment> MeetingDiarizationSegment::describe() {
  namespace json = support::json;
  using S = MeetingDiarizationSegment;
  return json::record("MeetingDiarizationSegment", json::field("speaker_id", &S::speaker_id),
                      json::field("speaker_name", &S::speaker_name), json::field("source", &S::source),
                      json::field("start_ms", &S::start_ms), json::field("end_ms", &S::end_ms),
                      json::field("confidence", &S::confidence), json::field("method", &S::method));
}

support::json::RecordDescriptor<MeetingDiarizationArtifact> MeetingDiarizationArtifact::describe() {
  namespace json = support::json;
  using A = MeetingDiarizationArtifact;
  // Nested speakers and segments are written through their own describe() tables; `error` is the
  // one entry registered as optional.
  return json::record("MeetingDiarizationArtifact", json::field("schema_version", &A::schema_version),
                      json::field("status", &A::status), json::field("method", &A::method),
                      json::field("speakers", &A::speakers), json::field("segments", &A::segments),
                      json::field("generated_at_ms", &A::generated_at_ms), json::optional("error", &A::error));
}

namespace {

// Exact, case-sensitive match on the transcript's source names. The audio manifest's "local_mic"
// is a different vocabulary and would give "unknown" here.
std::string role_for(std::string_view source) {
  if (source == "mic") return "local_user";
  if (source == "system") return "remote_speaker";
  return "unknown";
}

// Constants per track, not measurements: two segments from the same source always score the same.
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
  // Tests whether an error is present, not its text, so an empty error string also gives "failed".
  // The speakers and segments below are filled in either way.
  out.status = error ? "failed" : "completed";
  out.method = kSourceTrackMethod;
  for (const MeetingTranscriptSegment& s : segments) {
    // Linear search by id keeps the speakers in order of first appearance. Segments with ids a, b,
    // a give the speakers a, b and three diarization segments.
    bool known = std::any_of(out.speakers.begin(), out.speakers.end(), [&](const MeetingDiarizationSpeaker& speaker) {
      return speaker.speaker_id == s.speaker_id;
    });
    // Name, source and role come from the speaker's first segment; a later segment with the same
    // id but another name or source changes only its own entry below. The braces fill members by
    // position, so they depend on the declaration order in the header.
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
