#pragma once
// The best transcript the engine holds in memory for the meeting it processed last.

#include <string>
#include <string_view>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/intelligence/sourced_transcript.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kTranscriptNotReady = "meeting transcript is not ready";

// The first of the job status's final, cleaned and raw texts that is not blank, trimmed, with
// "final", "cleaned" or "raw" as its source. Errors:
// "meeting engine lock poisoned" (a job panicked while writing the status, so its texts cannot
// be trusted) and "meeting transcript is not ready".
support::Result<SourcedTranscript> current_meeting_transcript(MeetingEngineState& state);

}  // namespace hesk::meeting
