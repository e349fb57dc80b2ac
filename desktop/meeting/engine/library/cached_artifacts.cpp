/*
 * Ties each JSON key of the library scan's records to the struct member behind it, through member
 * pointers. The keys are plain strings equal to the member names: renaming a member does not
 * change its key, while changing a string changes what the front end has to read. A member added
 * to a struct takes part in its defaulted comparison at once, but is left out of the descriptor
 * until it is listed here.
 */
#include "desktop/meeting/engine/library/cached_artifacts.h"

namespace hesk::meeting {

support::json::RecordDescriptor<MeetingCachedTranscriptSegment> MeetingCachedTranscriptSegment::describe() {
  namespace json = support::json;
  using S = MeetingCachedTranscriptSegment;
  return json::record("MeetingCachedTranscriptSegment", json::field("source", &S::source),
                      json::field("speaker_id", &S::speaker_id), json::field("speaker_name", &S::speaker_name),
                      json::field("start_ms", &S::start_ms), json::field("end_ms", &S::end_ms),
                      json::field("text", &S::text));
}

support::json::RecordDescriptor<MeetingCachedArtifacts> MeetingCachedArtifacts::describe() {
  namespace json = support::json;
  using A = MeetingCachedArtifacts;
  return json::record("MeetingCachedArtifacts", json::field("meeting_id", &A::meeting_id),
                      json::field("artifact_dir", &A::artifact_dir), json::field("audio_path", &A::audio_path),
                      json::field("audio_duration_ms", &A::audio_duration_ms),
                      json::field("transcript_path", &A::transcript_path),
                      json::field("transcript_source", &A::transcript_source),
                      json::field("transcript", &A::transcript), json::field("segments", &A::segments));
}

}  // namespace hesk::meeting
