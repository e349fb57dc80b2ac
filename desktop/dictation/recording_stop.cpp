// The stop of a take: the release tail, the one stop of the recorder that wins the race between
// the callers, the checks of the captured audio, and the hand-over to the finish pipeline.

#include <algorithm>
#include <chrono>

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/dictation/finish_pipeline.h"
#include "desktop/dictation/recording.h"
#include "desktop/dictation/take_stream.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "recorder/resample.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

// Compared by its text: end_take_early treats exactly this message as a cancelled tap and not as
// an error, so the wording must stay the same wherever it is passed on.
constexpr std::string_view kTooShort = "recording too short";

using shell::RecordingRoute;

// Filled in steps: without session state all defaults stay, without a current id only the
// generation is set, and otherwise all three fields are.
struct SessionEnd {
  std::string label = "id=unknown";
  std::optional<std::uint64_t> generation;
  std::optional<std::string> run_id;
};

// Takes the current id out of the state, so a second finish of the same take finds none and gets
// the label "id=unknown" and no run id.
SessionEnd end_session(const shell::AppHandle& app) {
  SessionEnd end;
  auto session = app.try_state<shell::RecordingSessionState>();
  if (!session) return end;
  // Kept even without an id: the supersede test of a take must not depend on its id.
  end.generation = session->generation.load();
  std::optional<std::string> id;
  // The lock lasts for this statement only, so the current and previous id locks are not held
  // together.
  if (auto current = session->current_id.lock(); !current.poisoned()) id = std::exchange(*current, std::nullopt);
  if (!id) return end;
  if (auto previous = session->previous_id.lock(); !previous.poisoned()) *previous = *id;
  support::log::info(kDictationLog, fmt::format("[record] session end id={} generation={}", *id, *end.generation));
  end.label = fmt::format("id={} generation={}", *id, *end.generation);
  end.run_id = std::move(id);
  return end;
}

// Leaves the route in place, unlike take_recording_route later. An empty result does not compare
// equal to the normal route, so a missing or poisoned state means no release tail.
std::optional<RecordingRoute> peek_route(const shell::AppHandle& app) {
  auto routes = app.try_state<shell::RecordingRouteState>();
  if (!routes) return std::nullopt;
  auto guard = routes->route.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

// Ends the take here after a failed stop or unusable audio.
void end_take_early(const shell::AppHandle& app, shell::SharedApp& shared, const std::string& error,
                    const std::optional<std::string>& run_id, bool emit_meeting_state) {
  auto env = shell::shell_environment(app);
  const bool too_short = error == kTooShort;
  shell::AppSnapshot snapshot;
  {
    // The state goes back to idle under the lock; the tray and the events then work from the
    // snapshot after it is released.
    auto guard = shell::lock_shared_app(shared, "finish_recording");
    if (too_short) {
      support::log::info(kDictationLog, "[record] short Option tap — cancelled recording");
      snapshot = shell::reset_to_idle_snapshot(*guard, *env->folders);
    } else {
      snapshot = shell::fail_to_idle_snapshot(*guard, error, *env->folders);
    }
  }
  // The run id is the session id under which start_recording began the in-progress copy.
  shell::clear_in_progress_recording(app, run_id ? std::optional<std::string_view>(*run_id) : std::nullopt);
  shell::refresh_tray(app, snapshot.state);
  // A short tap shows the hint on how to record, with no voice error.
  if (too_short) {
    shell::emit_hold_to_record_hint(app);
  } else {
    shell::emit_voice_error_message(app, snapshot.last_error.value_or("Recording failed"));
  }
  shell::emit_app_state(app, snapshot);
  if (emit_meeting_state) shell::emit_meeting_stt_state(app);
}

// The take as the finish pipeline gets it.
struct CollectedAudio {
  std::string wav;
  // The recogniser's audio conditioned while the take recorded, and the WAV's speech energy,
  // when its stream held the take.
  std::optional<std::vector<float>> conditioned;
  // Empty, like the conditioned samples, when the audio was built from the full capture.
  std::optional<SpeechEnergy> energy;
};

// The captured take as the dictation WAV, or why it cannot be used. `stream`: the take as it was
// built while recording, used when it holds exactly the captured audio.
support::Result<CollectedAudio> collect_audio(const shell::AppHandle& app, const DictationServices& services,
                                              support::Receiver<recorder::CapturedAudio> audio,
                                              std::shared_ptr<TakeStream> stream) {
  // The deadline is fixed from this moment: the audio must arrive within 3000 ms of this point,
  // and the release tail before the stop is not part of it.
  const support::SteadyTime stop_asked = app.clock().now();
  auto captured = audio.recv_until(stop_asked + kRecorderStopWait);
  const support::SteadyTime stopped = app.clock().now();
  if (!captured) {
    // A receive error other than the timeout is reported as the recorder's side having gone away.
    if (captured.error() == support::RecvError::Timeout) {
      return std::unexpected(fmt::format("recorder stop timed out after {}ms", kRecorderStopWait.count()));
    }
    return std::unexpected(std::string("recording thread disconnected while stopping"));
  }
  if (captured->samples.empty()) return std::unexpected(std::string("no audio captured"));
  // The lower bound of 1 keeps a sample rate of 0 from dividing by zero.
  const double seconds =
      static_cast<double>(captured->samples.size()) / std::max<std::uint32_t>(captured->sample_rate, 1);
  // Uses absolute values, so that negative swings count as much as positive ones.
  float peak = 0;
  for (float sample : captured->samples) peak = std::max(peak, std::abs(sample));
  // Silence is tested before length, so a muted 0.2 s capture returns the silence error here;
  // finish_recording may still replace it with the short-take message.
  if (peak < 0.0001f) {
    services.console->err(
        fmt::format("[rec] captured {:.1f}s at {} Hz, peak {:.4f}: silence — check that the microphone is not muted\n",
                    seconds, captured->sample_rate, peak));
    return std::unexpected(std::string("audio is silence"));
  }
  // Exactly half a second passes: at 48000 Hz, 24000 samples are accepted and 23999 are too short.
  if (seconds < 0.5) {
    services.console->err(
        fmt::format("[rec] captured {:.1f}s at {} Hz, peak {:.4f}: too short\n", seconds, captured->sample_rate, peak));
    return std::unexpected(std::string(kTooShort));
  }
  services.console->err(
      fmt::format("[rec] captured {:.1f}s at {} Hz, peak {:.4f}\n", seconds, captured->sample_rate, peak));
  // The stream is given the captured sample count and rate to match, and a limited time to catch
  // up. An empty answer is not a failure: the take is then built below from the same captured
  // samples, which costs more time after the stop.
  if (stream) {
    std::optional<StreamedTake> streamed = stream->finish(captured->samples.size(), captured->sample_rate, app.clock(),
                                                          app.clock().now() + kTakeStreamCatchUp);
    if (streamed) {
      auto ms = [](support::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
      support::log::info(kDictationLog,
                         fmt::format("[record] take built while recording: {} bytes of WAV; recorder stop {}ms, "
                                     "finish {}ms",
                                     streamed->wav.size(), ms(stopped - stop_asked), ms(app.clock().now() - stopped)));
      return CollectedAudio{std::move(streamed->wav), std::move(streamed->conditioned), streamed->energy};
    }
    support::log::info(kDictationLog, "[record] the take's stream missed audio — building the take from the recording");
  }
  // The slower path converts the whole capture at once. It has no conditioned samples or speech
  // energy to hand over, so both stay empty.
  auto resampled = recorder::resample_capture_to_16k(captured->samples, captured->sample_rate);
  if (!resampled) return std::unexpected(fmt::format("wav sample: {}", resampled.error()));
  return CollectedAudio{encode_dictation_wav(*resampled), std::nullopt, std::nullopt};
}

}  // namespace

// Several callers may enter for one take. What belongs to the session is taken out first, then the
// tail is waited out, and the recorder stop under the shared lock decides which caller goes on.
// That one waits for the audio and spawns the pipeline; a duplicate returns without touching the
// route or the app state.
void finish_recording(std::shared_ptr<const DictationServices> services, std::shared_ptr<PipelineTasks> tasks,
                      std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                      std::shared_ptr<backend_client::BackendState> backend) {
  shell::push_breadcrumb_str("record:finish:enter");
  dictation_flags().finish_queued = false;
  // Stamped on entry, so the recorded finish time does not include the release tail.
  shell::last_finish_ms() = shell::diag_now_ms(app.clock());
  LongDictation* long_dictation = services->long_dictation.get();
  if (long_dictation && long_dictation->release_lock()) {
    app.events().emit("long-dictation-unlocked", support::json::Value(support::json::Object{}));
  }
  SessionEnd session = end_session(app);
  std::optional<std::uint32_t> target_pid;
  if (auto target = app.try_state<EditTargetState>()) {
    // Taken out before the tail, together with the session, so the pipeline gets the target locked
    // for this take and none is left behind for a later one.
    if (auto guard = target->pid.lock(); !guard.poisoned()) target_pid = std::exchange(*guard, std::nullopt);
  }
  shell::push_breadcrumb_str("finish:enter");

  // Meeting, assistant and developer takes stop at once. Only peeked at, because a caller that
  // turns out to be a duplicate must leave the route for the one that wins.
  if (peek_route(app) == RecordingRoute::normal) {
    const std::uint64_t tail = release_tail_ms(shell::shell_environment(app)->env);
    if (tail > 0) {
      support::log::info(kDictationLog, fmt::format("[record] release tail pad before stop tail_ms={}", tail));
      shell::push_breadcrumb(fmt::format("release_tail:{}", tail));
      // Sleeps without holding the shared lock. The recorder is still running, so speech during
      // the tail is part of the take; a tail of 0 skips the wait.
      app.clock().sleep_for(std::chrono::milliseconds(tail));
    }
  }

  auto env = shell::shell_environment(app);
  std::optional<shell::StoppedTake> stopped;
  std::optional<shell::AppSnapshot> snapshot;
  std::string stop_error;
  {
    auto guard = shell::lock_shared_app(*shared, "finish_recording");
    // Read before the stop, so that the duplicate test below sees the phase as this caller found
    // it.
    const shell::AppPhase phase = guard->phase;
    auto result = shell::stop_recorder(*guard, app.clock().now());
    // Matched by the error text. The same error with no finish under way is a real failure and
    // goes through end_take_early.
    if (!result && result.error() == "not recording" &&
        ((long_dictation && long_dictation->finishing()) || phase == shell::AppPhase::processing)) {
      // Another caller stopped this take first and its finish is under way: nothing to report,
      // and the running take keeps its state and its crash copy.
      shell::push_breadcrumb_str("record:finish:duplicate_long_finish");
      support::log::debug(kDictationLog, "[record] duplicate finish ignored while the take is already finishing");
      return;
    }
    if (result) {
      stopped = std::move(*result);
      snapshot = shell::build_app_snapshot(*guard, *env->folders);
      support::log::info(kDictationLog, fmt::format("[record] stop initiated — state={}", snapshot->state));
    } else {
      stop_error = result.error();
    }
  }
  // The short test here only picks the breadcrumb; end_take_early makes its own comparison to
  // choose between hint and error.
  if (!stopped) {
    shell::push_breadcrumb_str(shell::is_recording_too_short(stop_error) ? "record:finish:short_cancel"
                                                                         : "record:finish:begin_stop_failed");
    end_take_early(app, *shared, stop_error, session.run_id, false);
    return;
  }
  shell::refresh_tray(app, snapshot->state);
  shell::emit_app_state(app, *snapshot);

  RecordingRoute route = RecordingRoute::normal;
  // Reached only by the caller whose stop succeeded, so the route is taken once, for the pipeline
  // that will use it.
  if (auto routes = app.try_state<shell::RecordingRouteState>()) route = shell::take_recording_route(*routes);
  FinishInputs inputs;
  inputs.kelo = route == RecordingRoute::assistant;
  inputs.developer_problem = route == RecordingRoute::developer_problem;
  inputs.meeting = route == RecordingRoute::meeting;
  if (inputs.meeting) {
    if (auto meeting = app.try_state<shell::MeetingModeState>()) inputs.meeting_epoch = meeting->generation->load();
  }

  std::shared_ptr<TakeStream> stream;
  // Looked up by the id that start_recording began it with. Without a run id there is no stream,
  // and the audio comes from the full capture.
  if (services->take_streams && session.run_id) stream = services->take_streams->take(*session.run_id);
  // May block for the whole recorder wait, so it runs after the shared lock has been released.
  auto collected = collect_audio(app, *services, std::move(stopped->audio), std::move(stream));
  if (!collected) {
    // A take known to be under half a second counts as a short tap whatever went wrong with its
    // audio. "no audio captured" or "audio is silence" then gives the hint and not an error.
    std::string error = stopped->under_half_second ? std::string(kTooShort) : collected.error();
    end_take_early(app, *shared, error, session.run_id, true);
    return;
  }
  // The moves start only here, because the early end above still needs the run id and the shared
  // state.
  inputs.session_label = std::move(session.label);
  inputs.generation = session.generation;
  inputs.wav = std::move(collected->wav);
  inputs.conditioned = std::move(collected->conditioned);
  inputs.energy = collected->energy;
  inputs.run_id = std::move(session.run_id);
  inputs.target_pid = target_pid;
  inputs.shared = std::move(shared);
  inputs.backend = std::move(backend);
  // The inputs are moved into the task, so the WAV is not copied; the lambda is mutable so that it
  // can move them on to the pipeline.
  tasks->add(app.executor().spawn([services, app, inputs = std::move(inputs)]() mutable {
    run_finish_pipeline(services, app, std::move(inputs));
  }));
}

}  // namespace hesk::dictation
