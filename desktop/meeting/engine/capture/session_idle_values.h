#pragma once
// The values the engine's records hold before any meeting, and again once a new session starts
// (the live transcript, the transcription status with its clean-up and speaker-labelling parts).
// The records' defaults are these values; the names say so where a reset happens.

#include "desktop/meeting/model/engine_substates.h"

namespace hesk::meeting {

// Status "idle", no chunks, nothing else known, not running.
inline LiveTranscriptState idle_live_transcript_state() { return LiveTranscriptState{}; }
// Status "idle", not running, nothing known; both parts idle.
inline TranscriptionState idle_meeting_engine_status() { return TranscriptionState{}; }
inline CleanupState idle_cleanup_state() { return CleanupState{}; }
inline DiarizationState idle_diarization_state() { return DiarizationState{}; }

}  // namespace hesk::meeting
