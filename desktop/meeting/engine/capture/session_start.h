#pragma once
// Starting a meeting: exactly one capture session for the requested meeting, then whichever of
// its three threads is missing (the live transcript worker, the microphone capture, the
// system-audio capture). What went wrong is kept in the engine state, and the caller gets the
// status after it; only a meeting folder that is not safe to record into refuses the start as a
// whole.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/capture/session_services.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/engine_status.h"
#include "support/runtime/channel.h"

namespace hesk::meeting {

// How long a start waits for each capture thread's ready answer.
inline constexpr auto kCaptureReadyWait = std::chrono::seconds(5);
inline constexpr std::string_view kSessionNotInitialized = "meeting session is not initialized";

// The text of a wait on a channel that gave nothing: "timed out waiting on channel" or "channel
// is empty and sending half is closed".
std::string_view channel_wait_failure(support::RecvError error);

// Starts (or fills in) the session of `meeting_id` (none, or an invalid id: the running
// session, else "local-{started_at_ms}-{generation}"); a session of another meeting is stopped
// and queued first. Starts are one at a time. `origin_org_id` goes into a new meeting's
// telemetry file.
MeetingEngineStatus start_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services,
                                          std::optional<std::string> meeting_id,
                                          std::optional<std::string> origin_org_id);

// What a start gave: the status after it and, when the start was refused as a whole because the
// meeting folder (or a file the capture writes in it) is a symbolic link or another user's, the
// sentence saying so. A refused start makes no session, writes nothing and starts no thread; the
// sentence is also the status's `last_error`.
struct MeetingStart {
  MeetingEngineStatus status;
  std::optional<std::string> refusal;
};

// start_meeting_session with the refusal told apart.
MeetingStart begin_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services,
                                   std::optional<std::string> meeting_id, std::optional<std::string> origin_org_id);

// The live transcript cannot run: logged, and shown as "skipped" with `reason`.
void mark_live_transcript_skipped(MeetingEngineState& state, std::string reason);

// A copy of the running live worker's sample sender; none without a worker.
std::optional<support::Sender<LiveAudioChunk>> clone_engine_handle(MeetingEngineState& state);

}  // namespace hesk::meeting
