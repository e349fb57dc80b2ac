#include "desktop/meeting/engine/capture/session_start.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <variant>

#include "core/paths/private_folder.h"
#include "desktop/meeting/engine/capture/live_transcript_knobs.h"
#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/capture/meeting_folder.h"
#include "desktop/meeting/engine/capture/session_idle_values.h"
#include "desktop/meeting/engine/capture/session_stop.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

using SessionGuard = support::MutexGuard<std::optional<ActiveMeetingSession>>;

// The two capture sides differ only in their names, thread and error slot.
struct CaptureSide {
  std::string_view label;          // "mic", "system audio"
  std::string_view starting_line;  // the info line before the thread starts
  std::string_view path_field;     // the log field of the track path
  std::string_view failed_line;    // the warning when it does not start
  support::Mutex<std::optional<TrackCapture>>& slot;
  support::Mutex<std::optional<std::string>>& error;
  const CaptureLauncher& launch;
  std::filesystem::path ActiveMeetingSession::*wav;
};

// Steps 2 to 9: the session lock is held throughout, so whoever reads the session sees either
// none or one whose folder, records and flags are all in place. Gives the sentence of a start
// refused as a whole (its folder is not safe to record into); no session is made then.
std::optional<std::string> open_session(MeetingEngineState& state, const MeetingSessionServices& services,
                                        const std::optional<std::string>& requested_text,
                                        const std::optional<std::string>& origin_org_id) {
  const std::optional<std::string> requested =
      requested_text ? validate_meeting_id(*requested_text) : std::optional<std::string>();
  std::optional<SessionGuard> session(lock_or_recover(state.session));
  if ((*session)->has_value()) {
    if (requested && *requested != (**session)->meeting_id) {
      support::log::warn(kMeetingEngineLog,
                         "[meeting_engine] start_session called for a different meeting while one is active; stopping "
                         "the previous meeting first",
                         {{"previous", (**session)->meeting_id}, {"requested", *requested}});
      session.reset();
      (void)stop_meeting_session(state, services);
      session.emplace(lock_or_recover(state.session));
    }
    if ((*session)->has_value()) {
      // The same meeting, no usable id, or a stop still pending: the running session stays.
      state.active->store(true);
      return std::nullopt;
    }
  }

  // A worker left from an earlier session ends before the new one begins; any kept after an
  // earlier stop are joined once they have ended.
  stop_live_transcript_worker(state, *services.clock);
  (void)join_lingering_live_workers(*state.job_queue, services.clock->now());

  const std::uint64_t generation = state.generation->fetch_add(1) + 1;
  const std::uint64_t started_at_ms = now_unix_ms(*services.clock);
  const std::string meeting_id = requested ? *requested : fmt::format("local-{}-{}", started_at_ms, generation);
  const std::filesystem::path dir = session_meetings_dir(services) / meeting_id;

  // Looked at before anything is made or narrowed, as both would act on a link's target.
  if (std::optional<std::string> refusal = meeting_folder_refusal(session_meetings_dir(services), dir)) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] start refused: the meeting folder is not safe",
                       {{"error", *refusal}});
    set_meeting_last_error(state, *refusal);
    return refusal;
  }

  // Meeting folders are the user's alone, as everything in the app-data folder; a meetings
  // folder an older run (or another writer) left open to others is narrowed here, before any
  // audio goes into it. Its own failure shows as the meeting folder's below.
  (void)core::make_private_folder(session_meetings_dir(services));
  const std::error_code made = core::create_private_folders(dir);
  if (made) {
    set_meeting_last_error(state, fmt::format("failed to create meeting artifact directory: {}", made.message()));
  } else {
    set_meeting_last_error(state, std::nullopt);
    (void)write_meeting_state(dir, "recording", std::nullopt, *services.clock);
  }

  **session = ActiveMeetingSession{meeting_id, dir, dir / "mic.wav", dir / "system.wav", started_at_ms};
  start_meeting_telemetry(dir, meeting_id, started_at_ms, started_at_ms,
                          origin_org_id ? std::optional<std::string_view>(*origin_org_id) : std::nullopt);
  *lock_or_recover(state.mic_summary) = std::nullopt;
  *lock_or_recover(state.system_summary) = std::nullopt;
  *lock_or_recover(state.system_capture_error) = std::nullopt;
  *lock_or_recover(state.merge) = idle_merge_state();
  *lock_or_recover(*state.transcription) = idle_meeting_engine_status();
  {
    auto live = lock_or_recover(*state.live);
    *live = idle_live_transcript_state();
    live->session_id = meeting_id;
  }
  state.active->store(true);
  return std::nullopt;
}

std::optional<ActiveMeetingSession> current_session(MeetingEngineState& state) {
  return *lock_or_recover(state.session);
}

bool slot_empty(support::Mutex<std::optional<LiveWorkerHandle>>& slot) { return !lock_or_recover(slot)->has_value(); }
bool slot_empty(support::Mutex<std::optional<TrackCapture>>& slot) { return !lock_or_recover(slot)->has_value(); }

// Step 10.
void start_live_worker(MeetingEngineState& state, const MeetingSessionServices& services) {
  if (!slot_empty(state.live_worker)) return;
  std::optional<ActiveMeetingSession> session = current_session(state);
  if (!session) {
    mark_live_transcript_skipped(state, std::string(kSessionNotInitialized));
    return;
  }
  if (!meeting_setting_bool(kLiveTranscriptEnabledKnob, true)) {
    auto live = lock_or_recover(*state.live);
    live->session_id = session->meeting_id;
    live->running = false;
    live->status = "disabled";
    live->error = std::nullopt;
    return;
  }
  support::Result<MeetingAsrEngine> engine = resolve_meeting_asr_engine(services.asr);
  if (!engine) {
    mark_live_transcript_skipped(state, engine.error());
    return;
  }
  LiveTranscriptSettings settings = live_transcript_settings(std::move(*engine));
  const std::filesystem::path live_dir = session->dir / "live";
  const std::error_code made = core::create_private_folders(live_dir);
  if (made) {
    mark_live_transcript_skipped(state, fmt::format("failed to create live transcript directory: {}", made.message()));
    return;
  }
  if (!services.live) {
    mark_live_transcript_skipped(state, "failed to spawn live transcript worker: no live transcript services");
    return;
  }
  {
    auto live = lock_or_recover(*state.live);
    live->session_id = session->meeting_id;
    live->running = true;
    live->status = "running";
    live->provider = std::holds_alternative<NemotronEngine>(settings.engine) ? "transcribe-cpp" : "whisper.cpp";
    live->model = meeting_asr_model_label(settings.engine);
    live->language = meeting_asr_language(settings.engine);
    live->error = std::nullopt;
    live->dropped_audio_chunks = 0;
  }
  support::Result<LiveWorkerHandle> worker =
      spawn_live_transcript_worker(*session, std::move(settings), live_dir, state.live, *services.live);
  if (!worker) {
    mark_live_transcript_skipped(state, worker.error());
    return;
  }
  std::optional<LiveWorkerHandle> replaced;
  {
    auto slot = lock_or_recover(state.live_worker);
    replaced = std::exchange(*slot, std::move(*worker));
  }
  // Dropped outside the lock: a replaced worker sees its channels close and ends.
}

// Steps 11 and 12.
void start_capture(MeetingEngineState& state, const MeetingSessionServices& services, const CaptureSide& side) {
  if (!slot_empty(side.slot)) return;
  std::optional<ActiveMeetingSession> session = current_session(state);
  if (!session) {
    *lock_or_recover(side.error) = std::string(kSessionNotInitialized);
    return;
  }
  const std::filesystem::path wav = (*session).*side.wav;
  support::log::info(kMeetingEngineLog, std::string(side.starting_line),
                     {{"session_id", session->meeting_id},
                      {"artifact_dir", session->dir.string()},
                      {std::string(side.path_field), wav.string()}});

  auto stop = support::unbounded_channel<Signal>(services.clock);
  auto ready = support::unbounded_channel<CaptureReady>(services.clock);
  auto done = support::unbounded_channel<support::Result<TrackSummary>>(services.clock);
  // A write error (a full disk) is put in the status the moment it happens, not at the stop.
  auto monitor = std::make_shared<TrackWriteMonitor>(services.capture_failed);
  std::optional<std::string> failure;
  support::ThreadHandle thread;
  if (!side.launch) {
    failure = fmt::format("failed to spawn {} capture thread: no capture layer", side.label);
  } else {
    support::Result<support::ThreadHandle> launched = side.launch(CaptureThreadStart{
        wav, state.muted, clone_engine_handle(state), stop.receiver, ready.sender, done.sender, monitor});
    if (!launched) {
      failure = fmt::format("failed to spawn {} capture thread: {}", side.label, launched.error());
    } else {
      thread = std::move(*launched);
    }
  }
  // Only the thread holds these now, so its end shows as a closed channel.
  stop.receiver = support::Receiver<Signal>();
  ready.sender = support::Sender<CaptureReady>();
  done.sender = support::Sender<support::Result<TrackSummary>>();

  if (!failure) {
    auto answer = ready.receiver.recv_until(services.clock->now() + kCaptureReadyWait);
    if (!answer) {
      // The thread is left to end by itself: its stop channel goes with the other ends.
      failure = fmt::format("{} capture did not become ready: {}", side.label, channel_wait_failure(answer.error()));
    } else if (!answer->has_value()) {
      if (thread.joinable()) (void)thread.join();
      failure = answer->error();
    }
  }
  if (failure) {
    support::log::warn(kMeetingEngineLog, std::string(side.failed_line), {{"error", *failure}});
    *lock_or_recover(side.error) = std::move(failure);
    return;
  }
  std::optional<TrackCapture> replaced;
  {
    auto slot = lock_or_recover(side.slot);
    replaced = std::exchange(
        *slot, TrackCapture{std::move(stop.sender), std::move(done.receiver), std::move(thread), std::move(monitor)});
  }
  *lock_or_recover(side.error) = std::nullopt;
}

}  // namespace

std::string_view channel_wait_failure(support::RecvError error) {
  return error == support::RecvError::Timeout ? "timed out waiting on channel"
                                              : "channel is empty and sending half is closed";
}

MeetingEngineStatus start_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services,
                                          std::optional<std::string> meeting_id,
                                          std::optional<std::string> origin_org_id) {
  return begin_meeting_session(state, services, std::move(meeting_id), std::move(origin_org_id)).status;
}

MeetingStart begin_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services,
                                   std::optional<std::string> meeting_id, std::optional<std::string> origin_org_id) {
  auto one_start = lock_or_recover(state.start_lock);
  state.muted->store(false);
  if (std::optional<std::string> refusal = open_session(state, services, meeting_id, origin_org_id)) {
    return MeetingStart{meeting_engine_status(state), std::move(refusal)};
  }
  start_live_worker(state, services);
  start_capture(state, services,
                CaptureSide{"mic", "[meeting_engine] starting mic capture", "mic_wav_path",
                            "[meeting_engine] mic capture failed to start", state.mic_capture, state.last_error,
                            services.mic, &ActiveMeetingSession::mic_path});
  start_capture(state, services,
                CaptureSide{"system audio", "[meeting_engine] starting system audio capture", "system_wav_path",
                            "[meeting_engine] system audio capture failed to start", state.system_capture,
                            state.system_capture_error, services.system_audio, &ActiveMeetingSession::system_path});
  return MeetingStart{meeting_engine_status(state), std::nullopt};
}

void mark_live_transcript_skipped(MeetingEngineState& state, std::string reason) {
  support::log::warn(kMeetingEngineLog, "[meeting_engine] live transcript unavailable", {{"error", reason}});
  auto live = lock_or_recover(*state.live);
  live->running = false;
  live->status = "skipped";
  live->error = std::move(reason);
}

std::optional<support::Sender<LiveAudioChunk>> clone_engine_handle(MeetingEngineState& state) {
  auto slot = lock_or_recover(state.live_worker);
  if (!slot->has_value()) return std::nullopt;
  return (*slot)->audio;
}

}  // namespace hesk::meeting
