// The start of a take: the guards against a double or bouncing start, the microphone, the
// session and route, the paste target and field text, telemetry, and the threads that run
// while the key is held.

#include <functional>
#include <span>

#include <fmt/format.h>

#include "desktop/dictation/log_targets.h"

#include "core/app_version.h"
#include "core/paths/device_id.h"
#include "core/prefs/prefs_file.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/level_meter.h"
#include "desktop/dictation/recording.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/telemetry_run.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "recorder/recorder.h"
#include "support/base/spawn_thread.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

using shell::RecordingRoute;

// Clears start_in_flight on every way out of a start.
struct InFlightGuard {
  // Created only after this call has won the flag, so a start that was skipped does not clear the
  // flag of the one still running.
  ~InFlightGuard() { dictation_flags().start_in_flight = false; }
};

// The normal route has two labels, chosen by the polish preference as it stands at this moment.
// The preferences are loaded only in that case.
std::string_view route_label(RecordingRoute route, const core::FolderProvider& folders) {
  switch (route) {
    case RecordingRoute::meeting: return "meeting";
    case RecordingRoute::assistant: return "kelo";
    case RecordingRoute::developer_problem: return "developer_problem";
    default: return core::load_prefs(folders).message_polish_mode ? "message_polish" : "normal_voice";
  }
}

// The foreground process, woken for the field reads that follow, kept as the paste target, and
// its focused field's text kept as the screen context.
void lock_target_and_context(const DictationServices& services, const shell::AppHandle& app) {
  // The time is taken before the process lookup, so the milliseconds logged below cover the
  // lookup, the wake-up and the field read together.
  support::Clock& clock = app.clock();
  const support::SteadyTime t1 = clock.now();
  std::optional<std::uint32_t> pid;
  // The accessibility service wins when both are present. With neither, the pid stays empty and
  // the rest still runs, so that old values are replaced.
  if (services.accessibility) {
    pid = services.accessibility->foreground_process_id();
  } else if (services.uia) {
    pid = services.uia->foreground_process_id();
  }
  // A pid of 0 counts as no process: nothing is nudged and no target is stored for it.
  if (pid && *pid == 0) pid.reset();
  if (pid && services.accessibility) services.accessibility->nudge_accessibility(*pid);
  support::log::debug(kDictationLog, fmt::format("[record] locked frontmost app for edit-watch pid={}",
                                                 pid ? fmt::format("Some({})", *pid) : std::string("None")));
  if (auto target = app.try_state<EditTargetState>()) {
    // Written even when no process was found, so the target of an earlier take cannot be used for
    // this one. finish_recording takes the value out again.
    auto guard = target->pid.lock();
    if (!guard.poisoned()) *guard = pid;
  }
  // The field is read before the context lock is taken, so a slow read does not hold up other
  // users of that state.
  std::optional<std::string> value;
  if (services.uia) value = services.uia->read_focused_value_fast(pid);
  if (auto context = app.try_state<ScreenContextState>()) {
    auto guard = context->text.lock();
    if (guard.poisoned()) return;
    // A field holding only whitespace counts as empty. The other branch then clears the stored
    // text, so that the previous take's context does not carry over.
    if (value && !support::trim(*value).empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t1).count();
      support::log::info(kDictationLog, fmt::format("[record] screen context: {} chars in {}ms", value->size(), ms));
      *guard = std::move(value);
    } else {
      guard->reset();
    }
  }
}

// Does nothing without a registered backend or a current endpoint; the take goes on either way.
void send_start_telemetry(const shell::AppHandle& app, const shell::ShellEnvironment& env,
                          const std::string& session_id, std::string_view label) {
  auto backend = app.try_state<backend_client::BackendState>();
  if (!backend) return;
  auto endpoint = backend_client::current_backend_endpoint(*backend);
  if (!endpoint) return;
  const auto now = static_cast<std::int64_t>(shell::diag_now_ms(app.clock()));
  // This patch goes to the run handed back here, separately from the patch for the new session
  // below.
  if (auto run = shell::take_quick_rerecord_run(now)) {
    shell::spawn_patch_telemetry_run(app.executor(), env.http, *endpoint, *run, shell::quick_rerecord_patch());
  }
  // Sent under the session id, which is the same id that finish_recording later passes to the
  // pipeline as the run id.
  shell::TelemetryRunPatch patch;
  patch.device_id = core::load_device_id(*env.folders);
  patch.mode = std::string(label);
  patch.platform = std::string(kTelemetryPlatform);
  patch.app_version = std::string(core::kHeskVersion);
  shell::spawn_patch_telemetry_run(app.executor(), env.http, *endpoint, session_id, std::move(patch));
}

}  // namespace

// The shared state is locked twice and briefly: once to open the recorder and once to take its
// chunk receiver. Field reads, telemetry, events and thread starts happen outside those locks. The
// level and chunk receivers are moved out of the recorder handle into the threads that consume
// them.
void start_recording(std::shared_ptr<const DictationServices> services, std::shared_ptr<shell::SharedApp> shared,
                     const shell::AppHandle& app, bool enforce_cycle_gap) {
  DictationFlags& flags = dictation_flags();
  shell::push_breadcrumb_str("record:start:enter");
  // Setting and testing in one atomic step means that of two simultaneous callers exactly one sees
  // false and goes on.
  if (flags.start_in_flight.exchange(true)) {
    shell::push_breadcrumb_str("record:start:skip_in_flight");
    support::log::info(kDictationLog, "[record] start skipped — another start already in progress");
    flags.kelo_armed = false;
    flags.developer_problem_armed = false;
    return;
  }
  InFlightGuard in_flight;
  support::Clock& clock = app.clock();
  // A refused start also drops the armed routes; left set, they would decide the route of the next
  // take.
  if (enforce_cycle_gap && shell::cycle_gap_blocks_start(shell::diag_now_ms(clock))) {
    flags.finish_queued = false;
    flags.kelo_armed = false;
    flags.developer_problem_armed = false;
    return;
  }
  // Done before lock_target_and_context replaces the stored target and screen text of the take
  // before.
  if (services->edits) services->edits->finalize_edit_watch(app, "new recording");

  auto env = shell::shell_environment(app);
  auto meeting_state = app.try_state<shell::MeetingModeState>();
  // Sampled once and used for the target, the route, the meter and the audio drain, so one start
  // treats the take the same way throughout. When it is true, meeting_state is not null, which the
  // dereferences further down rely on.
  const bool meeting_live = meeting_state && shell::meeting_capture_running(*meeting_state);
  const support::SteadyTime t0 = clock.now();

  shell::push_breadcrumb_str("start:lock_acquire");
  // Filled under the lock and used after it is released.
  std::optional<support::Receiver<float>> levels;
  std::optional<shell::AppSnapshot> snapshot;
  std::optional<std::string> failure;
  // The recorder's failures are in its own words ("no input device found"): the take's error says
  // them as a sentence with what to do. The refusal while processing reads well as it is.
  bool recorder_failed = false;
  {
    // The phase test and the change to recording share one lock, so no other holder of it can
    // change the phase in between.
    auto guard = shell::lock_shared_app(*shared, "start_recording");
    if (guard->phase == shell::AppPhase::processing) {
      failure = "still processing previous recording";
    } else {
      recorder::RecorderServices recorder_services{services->audio, app.shared_clock(), env->env, services->console};
      // A missing audio service is turned into an ordinary recorder error, so it is reported the
      // same way as a device that fails to open.
      auto started =
          services->audio
              ? recorder::start_recorder(recorder_services)
              : support::Result<recorder::RecorderHandle>(std::unexpected(std::string("no input device found")));
      if (!started) {
        failure = started.error();
        recorder_failed = true;
      } else {
        services->console->out(fmt::format("[rec] capture rate {} Hz\n", started->sample_rate));
        services->console->out("[rec] recording … press hotkey again to stop\n");
        guard->recorder = std::move(*started);
        guard->phase = shell::AppPhase::recording;
        guard->last_error.reset();
        guard->recording_started_at = clock.now();
        // Built after the phase, error and start time are set, so that the snapshot shows the take
        // as recording.
        snapshot = shell::build_app_snapshot(*guard, *env->folders);
        levels = std::move(guard->recorder.levels);
        // Moving from an optional leaves it engaged with an emptied value; the reset makes the
        // handle say plainly that the receiver is gone.
        guard->recorder.levels.reset();
      }
    }
  }
  // The session, route and target are still untouched here, so a failed start has only the queued
  // finish to drop: there is no take for it to end.
  if (failure) {
    shell::push_breadcrumb_str("start:failed");
    flags.finish_queued = false;
    if (recorder_failed) {
      shell::emit_voice_error_raw(app, *failure);
    } else {
      shell::emit_voice_error_message(app, *failure);
    }
    return;
  }
  support::log::info(kDictationLog,
                     fmt::format("[record] audio armed in {}ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count()));

  // Runs after the microphone is open, so the time these lookups need does not delay the capture.
  // A meeting take leaves the stored target and context as they are.
  if (!meeting_live) lock_target_and_context(*services, app);

  // The session: the session state is always registered in the program.
  std::string session_id = core::new_uuid_v4();
  // fetch_add returns the old value, so adding 1 gives this take's own number: a counter at 4
  // becomes 5 and the take is generation 5.
  std::uint64_t generation = 0;
  if (auto session = app.try_state<shell::RecordingSessionState>()) {
    generation = session->generation.fetch_add(1) + 1;
    if (auto current = session->current_id.lock(); !current.poisoned()) *current = session_id;
    // Empty while a take runs; end_session fills it with the id that has just ended.
    if (auto previous = session->previous_id.lock(); !previous.poisoned()) previous->reset();
  }
  support::log::info(kDictationLog, fmt::format("[record] session begin id={} generation={}", session_id, generation));

  // An armed assistant start comes first, then an armed developer problem, then a live meeting.
  // The exchange uses up the flag it finds set, so it counts for one take.
  RecordingRoute route = RecordingRoute::normal;
  if (flags.kelo_armed.exchange(false)) {
    route = RecordingRoute::assistant;
  } else if (flags.developer_problem_armed.exchange(false)) {
    route = RecordingRoute::developer_problem;
  } else if (meeting_live) {
    route = RecordingRoute::meeting;
  }
  // finish_recording reads this twice: first to decide on the release tail, then to take it out
  // for the pipeline.
  if (auto routes = app.try_state<shell::RecordingRouteState>()) {
    if (auto guard = routes->route.lock(); !guard.poisoned()) *guard = route;
  }
  send_start_telemetry(app, *env, session_id, route_label(route, *env->folders));

  // The snapshot is set here, because both branches that leave it empty set a failure, and that
  // has returned above.
  support::log::info(kDictationLog, fmt::format("[record] started — state={}", snapshot->state));
  shell::push_breadcrumb_str("start:recording");
  shell::refresh_tray(app, snapshot->state);
  shell::emit_app_state(app, *snapshot);
  if (services->long_dictation && services->long_dictation->take_lock_pending()) {
    services->long_dictation->emit_locked(app);
  }
  shell::emit_meeting_stt_state(app);

  if (levels) {
    std::optional<MeetingContext> meeting;
    if (meeting_live) {
      // Carries the live counter together with its value now, so comparing the two shows whether
      // the generation has moved on since the start. The callback looks up the backend when it is
      // called, not here.
      meeting = MeetingContext{meeting_state->active, meeting_state->stopping, meeting_state->generation,
                               meeting_state->generation->load(), [services, shared, app] {
                                 auto backend = app.try_state<backend_client::BackendState>();
                                 shell::finish_recording(shared, app, backend);
                               }};
    }
    (void)support::spawn_thread("level-meter",
                                [levels = std::move(*levels), app, shared, meeting = std::move(meeting)]() mutable {
                                  run_level_meter(std::move(levels), app, shared, std::move(meeting));
                                });
  }

  std::optional<support::Receiver<recorder::Chunk>> chunks;
  std::uint32_t rate = 0;
  {
    // A sample rate of 0 or a missing receiver means there is nothing to drain. The reset leaves
    // the handle without a receiver in either case.
    auto guard = shell::lock_shared_app(*shared, "start_recording");
    if (guard->recorder.sample_rate != 0 && guard->recorder.chunks) {
      chunks = std::move(guard->recorder.chunks);
      rate = guard->recorder.sample_rate;
    }
    guard->recorder.chunks.reset();
  }
  // The take still records. With no stream begun for it, its stop builds the audio from the full
  // capture.
  if (!chunks) {
    support::log::debug(kDictationLog, "[speech] no chunk receiver — local recovery tap not started");
    return;
  }
  // A meeting chunk keeps no crash copy: meeting capture keeps its own.
  if (meeting_live) return;
  shell::begin_in_progress_recording(app, session_id);
  if (services->speech && !services->speech->silero_vad_installed()) {
    support::log::warn(kDictationLog,
                       "[speech] Silero VAD missing — downloading; local speech runs without VAD until install "
                       "completes");
    services->speech->download_dictation_silero_vad(app);
  }
  const std::string provider = services->speech ? services->speech->dictation_cloud_model_label() : "none";
  support::log::info(kDictationLog, "[speech] dictation audio drain started", {{"provider", provider}});
  // The same blocks build the take as it records, so that its stop has little left to do.
  std::shared_ptr<TakeStream> stream;
  // Filed under the session id, by which finish_recording asks for it again.
  if (services->take_streams) stream = services->take_streams->begin(session_id, rate);
  (void)support::spawn_thread("audio-drain", [chunks = std::move(*chunks), session_id, rate, stream]() mutable {
    // Stays empty without a stream. Holding `stream` by reference is sound because the drain call
    // returns before the thread's closure is destroyed.
    std::function<void(std::span<const float>)> also;
    if (stream) also = [&stream](std::span<const float> block) { stream->push(block); };
    shell::run_dictation_audio_drain(std::move(chunks), session_id, rate, also);
    // Comes after the drain has returned, so no block is pushed after the close.
    if (stream) stream->close();
  });
}

}  // namespace hesk::dictation
