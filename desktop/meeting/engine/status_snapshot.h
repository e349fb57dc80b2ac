#pragma once
// The engine's status as the UI sees it, built on demand from the engine state, the event that
// carries it to every window, and the bodies of the two read-only commands.

#include <string_view>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/engine_status.h"
#include "desktop/meeting/model/live_transcript.h"
#include "support/events/app_events.h"
#include "support/events/main_thread.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingEngineStateEvent = "meeting-engine-state";

// A fresh status. Takes the state's locks one at a time, each released before the next, so a
// snapshot is consistent per sub-state, never blocks on more than one field at once, and
// changes nothing.
MeetingEngineStatus meeting_engine_status(MeetingEngineState& state);

// Posts to the event loop a task that serialises `status` and sends "meeting-engine-state" to
// every window. A refused post or a failed delivery is not reported. `events` must outlive the
// main thread's queue (the program's lives until it exits).
void emit_meeting_engine_state(support::MainThread& main_thread, support::AppEvents& events,
                               MeetingEngineStatus status);

// The status command: the snapshot, emitted as a copy and given back. Never fails.
MeetingEngineStatus meeting_engine_get_status(MeetingEngineState& state, support::MainThread& main_thread,
                                              support::AppEvents& events);

// The live transcript command: the live transcript copied under its lock, chunks whole; emits
// nothing and never fails.
MeetingLiveTranscriptPayload meeting_engine_get_live_transcript(MeetingEngineState& state);

}  // namespace hesk::meeting
