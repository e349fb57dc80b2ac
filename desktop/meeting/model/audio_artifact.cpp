#include "desktop/meeting/model/audio_artifact.h"

namespace hesk::meeting {

std::string encode_audio_artifact(const MeetingAudioArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

support::Result<MeetingAudioArtifact> read_audio_artifact(std::string_view text) {
  auto artifact = support::json::decode<MeetingAudioArtifact>(text);
  if (!artifact) return std::unexpected(artifact.error().text());
  return std::move(*artifact);
}

}  // namespace hesk::meeting
