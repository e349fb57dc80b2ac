#pragma once
// Stopping a meeting: both tracks finalised with bounded waits, the live transcript worker
// stopped, then a session under a second discarded, any other merged and queued for
// transcription. Every stop (the command, the live view's request, a start of another meeting,
// the exit) goes through the one stop lock and never fails: problems land in the status.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "desktop/meeting/engine/capture/session_services.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/engine_status.h"

namespace hesk::meeting {

// The longest wait for each capture's answer to a stop.
inline constexpr auto kCaptureStopWait = std::chrono::seconds(5);
// A session whose age at the stop is at most this is a fragment: discarded, never transcribed.
inline constexpr std::uint64_t kStartupWindowMs = 999;

// The status after the stop. A capture that does not answer in time is put back and the engine
// stays active, so a later stop tries again.
MeetingEngineStatus stop_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services);

// Removes the meeting folder, with everything in it, when it holds no captured audio, no
// completed transcript and nothing the user wrote (notes, tags, manual actions, minutes); a
// removed folder's id is kept for the UI to drop.
void remove_empty_meeting_dir(const std::filesystem::path& dir);

// Whether the folder holds a file the user made or asked for, which a clean-up must keep.
bool holds_user_meeting_files(const std::filesystem::path& dir);

}  // namespace hesk::meeting
