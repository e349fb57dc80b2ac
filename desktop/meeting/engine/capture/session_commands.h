#pragma once
// The bodies of the meeting session commands and of the live view's stop request. The start
// refuses when local meeting transcription cannot run (a failed Silero download, no speech
// engine, no Silero model) or when neither track can be recorded; otherwise it binds the meeting's telemetry to the
// active workspace, starts the session and emits the status it ends in. The stops never fail.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/meeting/engine/capture/session_services.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/engine_status.h"
#include "support/base/result.h"
#include "support/events/app_events.h"
#include "support/events/main_thread.h"
#include "support/http/client.h"

namespace hesk::meeting {

struct SessionCommandServices {
  MeetingSessionServices session;
  // Waits for the Silero model's download into the models folder.
  std::function<support::Result<void>()> ensure_silero_vad_model;
  // The running backend's endpoint; null: not registered (no workspace to bind).
  std::shared_ptr<backend_client::BackendState> backend;
  support::http::HttpServices http;
  // Where "meeting-engine-state" goes; both outlive every post (the program's live until it
  // exits).
  support::MainThread* main_thread = nullptr;
  support::AppEvents* events = nullptr;
};

// The workspace the meeting's telemetry is bound to: the backend's active organisation when it
// is not blank (passed on untrimmed); none without a backend, or when its status cannot be had
// (logged at debug level).
std::optional<std::string> meeting_origin_org_id(const SessionCommandServices& services);

// The refusal of a start after which neither track records (a missing microphone and no system
// audio, a meetings folder that cannot be written): both sides' reasons.
std::string no_track_sentence(const MeetingEngineStatus& status);

// The start command: the status after the start, or the sentence of the check that refused it
// (the engine state is then unchanged). A start that opens a session in which no track records
// is refused too, with no_track_sentence; that session is stopped and its empty folder removed.
// A start that keeps the running session answers its status, whatever its tracks do.
support::Result<MeetingEngineStatus> meeting_engine_start_session(MeetingEngineState& state,
                                                                  const SessionCommandServices& services,
                                                                  std::optional<std::string> meeting_id);

// The stop command: the status after the stop, also emitted.
MeetingEngineStatus meeting_engine_stop_session(MeetingEngineState& state, const SessionCommandServices& services);

// The live view's "meeting/request-stop": the stop, and its status emitted. Blocking work.
void meeting_request_stop(MeetingEngineState& state, const SessionCommandServices& services);

}  // namespace hesk::meeting
