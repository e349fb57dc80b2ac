/*
 * Copies the live transcript's state member by member into the payload the UI reads; `running`
 * stays behind, and the source record is left untouched.
 */
#include "desktop/meeting/model/engine_substates.h"

namespace hesk::meeting {

MeetingLiveTranscriptPayload live_transcript_payload(const LiveTranscriptState& live) {
  MeetingLiveTranscriptPayload payload;
  payload.session_id = live.session_id;
  payload.status = live.status;
  payload.provider = live.provider;
  payload.model = live.model;
  payload.language = live.language;
  payload.chunks = live.chunks;
  payload.error = live.error;
  payload.dropped_audio_chunks = live.dropped_audio_chunks;
  return payload;
}

}  // namespace hesk::meeting
