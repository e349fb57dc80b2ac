#pragma once
// The plan for transcribing a meeting folder again from its WAV files, as the re-transcribe
// command and the start-up recovery queue it: headers a cut-short capture left wrong are
// repaired first, and the plan takes whatever tracks hold samples.

#include <filesystem>

#include "desktop/meeting/engine/transcription_request.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The microphone track (else the merged one) with the system track beside it. A folder whose
// only audible track is system.wav gets a single-WAV plan of it. Fails with "no audio found to
// re-transcribe (expected mic.wav or meeting.merged.wav)" when no track can be transcribed.
// Deletes no file and writes no state.
support::Result<MeetingTranscriptionRequest> retranscribe_meeting(const std::filesystem::path& folder,
                                                                  bool allow_live_reuse);

}  // namespace hesk::meeting
