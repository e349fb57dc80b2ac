/*
 * Converts the manifest of a track merge to JSON and back. The describe() methods pair each key
 * with its member, and both the encoder and the reader work from those pairs, so a renamed key
 * changes writing and reading together.
 */
#include "desktop/meeting/model/audio_artifact.h"

namespace hesk::meeting {

support::json::RecordDescriptor<SourceActivitySegment> SourceActivitySegment::describe() {
  namespace json = support::json;
  using S = SourceActivitySegment;
  return json::record("SourceActivitySegment", json::field("source", &S::source), json::field("start_ms", &S::start_ms),
                      json::field("end_ms", &S::end_ms), json::field("mic_rms", &S::mic_rms),
                      json::field("system_rms", &S::system_rms));
}

// The optional() entries are exactly the std::optional members. The others count as required when
// read, even where the struct gives a default such as 16000 for the sample rate.
support::json::RecordDescriptor<MeetingAudioArtifact> MeetingAudioArtifact::describe() {
  namespace json = support::json;
  using A = MeetingAudioArtifact;
  return json::record(
      "MeetingAudioArtifact", json::field("schema_version", &A::schema_version), json::field("status", &A::status),
      json::field("mic_wav", &A::mic_wav), json::field("system_wav", &A::system_wav),
      json::optional("merged_wav", &A::merged_wav), json::optional("source_activity_path", &A::source_activity_path),
      json::field("sample_rate", &A::sample_rate), json::field("channels", &A::channels),
      json::optional("duration_ms", &A::duration_ms), json::field("samples_written", &A::samples_written),
      json::field("source_activity_segments", &A::source_activity_segments),
      json::field("generated_at_ms", &A::generated_at_ms), json::optional("error", &A::error));
}

std::string encode_audio_artifact(const MeetingAudioArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

support::Result<MeetingAudioArtifact> read_audio_artifact(std::string_view text) {
  auto artifact = support::json::decode<MeetingAudioArtifact>(text);
  // Callers get the reader's message as plain text; no partly filled manifest is returned.
  if (!artifact) return std::unexpected(artifact.error().text());
  // Moved out of the local result, so the segment list isn't copied.
  return std::move(*artifact);
}

}  // namespace hesk::meeting
