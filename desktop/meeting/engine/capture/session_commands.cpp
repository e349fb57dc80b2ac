/*
 * Wraps the session start and stop with what a command needs around them: checks before, a status
 * event after. A start runs the transcription checks, looks up the workspace, begins the session
 * and then judges from the returned status whether a track is recording. Once the checks have
 * passed, each outcome emits a status, refusals included, so listeners follow the engine even when
 * the caller gets an error. The stops share one path and differ in whether the status is also
 * returned.
 */
#include "desktop/meeting/engine/capture/session_commands.h"

#include <fmt/format.h>

#include <utility>

#include "desktop/backend_client/workspace.h"
#include "desktop/meeting/engine/capture/session_start.h"
#include "desktop/meeting/engine/capture/session_stop.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Without both the main thread and the event sink the status is dropped silently, and the
// command's result is unaffected.
void emit(const SessionCommandServices& services, const MeetingEngineStatus& status) {
  if (services.main_thread && services.events)
    emit_meeting_engine_state(*services.main_thread, *services.events, status);
}

// Local transcription needs a speech engine and, with voice-activity detection on, the Silero
// model; each refusal is its own sentence.
support::Result<void> check_local_transcription(const SessionCommandServices& services) {
  const MeetingAsrSources& sources = services.session.asr;
  install_silero_vad_from_resources(sources);
  const bool vad = meeting_vad_enabled();
  // The download is asked for only when detection is on and the model is still absent after the
  // resources step. With no downloader set, the refusal comes at once.
  if (vad && !silero_vad_installed(sources)) {
    if (!services.ensure_silero_vad_model) return std::unexpected(std::string(kSileroMissingSentence));
    TRY(services.ensure_silero_vad_model());
  }
  // Only success or failure matters here; the engine found is discarded, and start_live_worker
  // resolves it again for the live worker.
  TRY(resolve_meeting_asr_engine(sources));
  // Looked at again because a download that reports success does not by itself show that the model
  // is in place.
  if (vad && !silero_vad_installed(sources)) return std::unexpected(std::string(kSileroMissingSentence));
  return {};
}

}  // namespace

// The microphone's reason comes from last_error, which open_session also sets when the meeting
// folder cannot be created. A side without an error reads "not started".
std::string no_track_sentence(const MeetingEngineStatus& status) {
  return fmt::format(
      "The meeting cannot be recorded: neither the microphone nor the system audio can be written "
      "(microphone: {}; system audio: {}).",
      status.last_error.value_or("not started"), status.system_capture_error.value_or("not started"));
}

std::optional<std::string> meeting_origin_org_id(const SessionCommandServices& services) {
  if (!services.backend) return std::nullopt;
  support::Result<backend_client::BackendEndpoint> endpoint =
      backend_client::current_backend_endpoint(*services.backend);
  // A missing endpoint gives no workspace without a log line; only a failed status request below
  // is logged.
  if (!endpoint) return std::nullopt;
  support::Result<backend_client::EnterpriseStatus> status =
      backend_client::fetch_enterprise_status(support::http::HttpClient(services.http), *endpoint);
  if (!status) {
    support::log::debug(kMeetingEngineLog, "[meeting_engine] no active workspace to bind to meeting telemetry",
                        {{"error", status.error()}});
    return std::nullopt;
  }
  // Trimming serves the blank test alone: "  " counts as no workspace, while " a " is returned
  // with its spaces.
  if (!status->active_org_id || support::trim(*status->active_org_id).empty()) return std::nullopt;
  return status->active_org_id;
}

support::Result<MeetingEngineStatus> meeting_engine_start_session(MeetingEngineState& state,
                                                                  const SessionCommandServices& services,
                                                                  std::optional<std::string> meeting_id) {
  // Runs before anything touches the engine state, so a refusal here leaves a running session as
  // it was and emits nothing.
  TRY(check_local_transcription(services));
  support::log::info(kMeetingEngineLog, "[meeting_engine] start session", {{"meeting_id", meeting_id.value_or("")}});
  // Looked up before begin_meeting_session takes start_lock, so a slow backend request does not
  // hold that lock.
  std::optional<std::string> origin_org_id = meeting_origin_org_id(services);
  MeetingSessionServices session = services.session;
  // A hook the caller supplied is kept. The default one goes into the local copy of the services
  // and holds `state` by reference, so the state must outlive the writer threads that call it.
  if (!session.capture_failed && services.main_thread && services.events) {
    // Both outlive every capture thread, as the engine state does.
    session.capture_failed = [&state, main_thread = services.main_thread, events = services.events] {
      emit_meeting_engine_state(*main_thread, *events, meeting_engine_status(state));
    };
  }
  // Read before the start so that a new session can be told from a kept one: open_session raises a
  // generation of 4 to 5 when it opens a session and leaves it at 4 when the running one stays.
  const std::uint64_t generation_before = state.generation->load();
  MeetingStart start = begin_meeting_session(state, session, std::move(meeting_id), std::move(origin_org_id));
  if (start.refusal) {
    // The status goes out although the command fails, because open_session has already put the
    // refusal in last_error.
    emit(services, start.status);
    return std::unexpected(std::move(*start.refusal));
  }
  MeetingEngineStatus status = std::move(start.status);
  // A start that kept the running session (the same meeting asked for again) changes nothing of
  // it; a track that failed during it shows in the status.
  const bool fresh_session = status.generation != generation_before;
  // One recording track is enough to go on; the other side's failure then shows only in the
  // status.
  if (fresh_session && !status.mic_track_active && !status.system_track_active) {
    // Nothing would reach the disk: a session that cannot record is no meeting, so it is ended
    // (its empty folder goes) and the start is refused with the reasons.
    std::string refused = no_track_sentence(status);
    support::log::warn(kMeetingEngineLog, "[meeting_engine] start refused: no track can be recorded",
                       {{"error", refused}});
    // The status emitted is the one after the stop, while the refusal text was built from the
    // start's status, which holds both sides' reasons.
    emit(services, stop_meeting_session(state, services.session));
    return std::unexpected(std::move(refused));
  }
  emit(services, status);
  return status;
}

MeetingEngineStatus meeting_engine_stop_session(MeetingEngineState& state, const SessionCommandServices& services) {
  support::log::info(kMeetingEngineLog, "[meeting_engine] stop session (invoke)");
  MeetingEngineStatus status = stop_meeting_session(state, services.session);
  emit(services, status);
  return status;
}

// The caller gets nothing back; the emitted status is the only answer.
void meeting_request_stop(MeetingEngineState& state, const SessionCommandServices& services) {
  support::log::info(kMeetingEngineLog, "[meeting_engine] request_stop (event)");
  emit(services, stop_meeting_session(state, services.session));
}

}  // namespace hesk::meeting
