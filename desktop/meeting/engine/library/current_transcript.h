#pragma once
// The best transcript the engine holds in memory for the meeting it processed last.

#include <string>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "support/base/result.h"

namespace hesk::meeting {

struct CurrentMeetingTranscript {
  std::string source;  // "final", "cleaned" or "raw"
  std::string text;    // trimmed, never empty

  bool operator==(const CurrentMeetingTranscript&) const = default;
};

// The first of the job status's final, cleaned and raw texts that is not blank. Errors:
// "meeting engine lock poisoned" (a job panicked while writing the status, so its texts cannot
// be trusted) and "meeting transcript is not ready".
support::Result<CurrentMeetingTranscript> current_meeting_transcript(MeetingEngineState& state);

}  // namespace hesk::meeting
