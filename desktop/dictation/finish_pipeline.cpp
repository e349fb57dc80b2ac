/*
 * Takes one stopped take from its WAV to its ending. run_finish_pipeline turns silent audio away,
 * runs speech-to-text, sends a spoken problem report down its own route and gives other takes to
 * the polish hand-off; a take that fails before that hand-off ends in fail_before_backend. A
 * generation check then decides whether the take may still touch the shared state, and the
 * assistant, meeting or normal route settles it. Those routes store the outcome under the shared
 * lock first, then update the tray and the page from the snapshot that this returns.
 */
#include "desktop/dictation/finish_pipeline.h"

#include "desktop/dictation/log_targets.h"

#include <fstream>

#include <fmt/format.h>

#include "core/prefs/prefs_file.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/dictation/failed_run.h"
#include "desktop/dictation/last_results.h"
#include "desktop/dictation/polish_handoff.h"
#include "desktop/dictation/problem_route.h"
#include "desktop/dictation/site_context.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/base/spawn_thread.h"
#include "support/base/text.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

using backend_client::VoiceDone;
using backend_client::VoiceResult;

// One take's context, read by the helpers through a const reference. Only run_finish_pipeline
// changes it: it moves the WAV out to the hand-off and back, and drops the conditioned audio after
// use.
struct Finish {
  std::shared_ptr<const DictationServices> services;
  shell::AppHandle app;
  FinishInputs inputs;
  std::shared_ptr<const shell::ShellEnvironment> env;
};

void clear_finishing(const Finish& finish, std::string_view outcome) {
  if (finish.services->long_dictation) finish.services->long_dictation->clear_finishing(finish.app, outcome);
}

// The view passed on points into the run id held by `finish`, so the id is not copied and has to
// outlive the call.
void clear_recovery(const Finish& finish) {
  const auto& id = finish.inputs.run_id;
  shell::clear_in_progress_recording(finish.app, id ? std::optional<std::string_view>(*id) : std::nullopt);
}

// Stores the run's outcome in the dictation state and returns the snapshot to report.
shell::AppSnapshot settle(const Finish& finish, const VoiceResult& result) {
  // Held only while the state changes and the snapshot is made. The routes emit from the returned
  // copy, after the lock is released.
  auto guard = shell::lock_shared_app(*finish.inputs.shared, "finish_pipeline");
  if (result) return shell::finish_with_result_snapshot(*guard, process_summary_of(*result), *finish.env->folders);
  // The marker only records that the error was already reported, so it is cut from the text that
  // is stored.
  return shell::fail_to_idle_snapshot(*guard, std::string(shell::strip_error_emitted_marker(result.error())),
                                      *finish.env->folders);
}

// `kept_audio`: the take's recording saved for retry, named in the error so that the page
// retries that one.
void report_unless_shown(const Finish& finish, const VoiceResult& result,
                         const std::optional<std::string>& kept_audio = std::nullopt) {
  // An error with the marker has already reached the user through voice-error; emitting it again
  // would show it twice.
  if (!result && !shell::has_error_emitted_marker(result.error())) {
    emit_pipeline_error(finish.app, result.error(), kept_audio);
  }
}

// A take that failed before the backend had its recording would otherwise be gone: its WAV is
// kept under the run id in the saved-audio folder (unless `saved` already) and offered for
// retry. Its id, when kept.
std::optional<std::string> keep_failed_take(const Finish& finish, const std::string& error,
                                            const std::optional<std::string>& target_app, bool message_polish,
                                            bool saved = false) {
  // Without a run id there is no name to save under. `saved` skips the write but still caches the
  // failure; when the write fails nothing is cached, so no retry is offered for a recording that
  // is not there.
  if (!finish.inputs.run_id ||
      (!saved && !keep_take_audio(*finish.env->folders, *finish.inputs.run_id, finish.inputs.wav))) {
    return std::nullopt;
  }
  dictation::cache_failed_voice_action(
      finish.app, shell::FailedVoiceRun{finish.inputs.run_id, error, std::nullopt, target_app, finish.inputs.run_id,
                                        message_polish});
  return finish.inputs.run_id;
}

// Meeting and assistant takes answer false without loading the preferences.
bool message_polish_pref(const Finish& finish) {
  if (finish.inputs.meeting || finish.inputs.kelo) return false;
  return core::load_prefs(*finish.env->folders).message_polish_mode;
}

// Ends a take that has no transcript. `keep_audio` is false for silence, where a retry would have
// nothing to recognise, and true when speech-to-text failed. The audio is kept before the error is
// emitted, so that the error can name the saved recording.
void fail_before_backend(const Finish& finish, const std::string& error, bool keep_audio) {
  support::log::warn(kDictationLog, fmt::format("[finish] speech transcription failed: {}", error));
  std::optional<std::string> kept;
  if (keep_audio) kept = keep_failed_take(finish, error, std::nullopt, message_polish_pref(finish));
  emit_pipeline_error(finish.app, error, kept);
  // Declared outside the block so that the shared lock is released before the tray and the page
  // are told.
  shell::AppSnapshot snapshot;
  {
    auto guard = shell::lock_shared_app(*finish.inputs.shared, "finish_pipeline");
    snapshot = shell::fail_to_idle_snapshot(*guard, error, *finish.env->folders);
  }
  clear_recovery(finish);
  shell::refresh_tray(finish.app, snapshot.state);
  shell::emit_app_state(finish.app, snapshot);
  shell::emit_meeting_stt_state(finish.app);
  clear_finishing(finish, "no_pre_transcript");
}

// A missing pid, process table or image path gives none, not an error: the take goes on without a
// target application and no site-context task is started.
std::optional<std::string> target_app_of(const Finish& finish) {
  const auto& pid = finish.inputs.target_pid;
  if (!pid || *pid < 1 || !finish.services->processes) return std::nullopt;
  auto path = finish.services->processes->image_path(static_cast<int>(*pid));
  if (!path || path->empty()) return std::nullopt;
  return path->string();
}

// Copies the text and leaves it in place, because one finish reads it several times: before the
// late read, for the hand-off, and again in normal_route to locate the pasted text. A poisoned
// lock counts as no context.
std::optional<std::string> screen_context_copy(const shell::AppHandle& app) {
  auto state = app.try_state<ScreenContextState>();
  if (!state) return std::nullopt;
  auto guard = state->text.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

// Where the press kept no screen context, the target's field read once more as the finish
// starts, just after the release, and kept. While the record key is held its grab takes the
// focus from the window on some desktops (GTK drops its field's focused state until the key is
// up), so the press finds no field where the user had one; the field has it back by now, before
// the user is likely to have gone elsewhere.
void read_context_the_press_missed(const Finish& finish) {
  // A context kept at the press wins; the field is read only when there is none.
  if (!finish.inputs.target_pid || !finish.services->uia || screen_context_copy(finish.app)) return;
  std::optional<std::string> value = finish.services->uia->read_focused_value_fast(finish.inputs.target_pid);
  // A field holding only white space counts as no context, so the state stays empty.
  if (!value || support::trim(*value).empty()) return;
  support::log::info(kDictationLog,
                     fmt::format("[record] screen context: {} chars, read after the release", value->size()));
  if (auto state = finish.app.try_state<ScreenContextState>()) {
    if (auto guard = state->text.lock(); !guard.poisoned()) *guard = std::move(value);
  }
}

// Ends an assistant take. Its text is not watched for edits but staged for review through
// "kelo-stage", and a failure goes out as "kelo-error" instead of through report_unless_shown.
void assistant_route(const Finish& finish, const VoiceResult& result) {
  const shell::AppSnapshot snapshot = settle(finish, result);
  shell::refresh_tray(finish.app, snapshot.state);
  shell::emit_app_state(finish.app, snapshot);
  DictationFlags& flags = dictation_flags();
  // Read and cleared in one step, on failure as well as success, so that a flag armed for this
  // take cannot carry over to the next one.
  const bool new_chat = flags.kelo_new_chat.exchange(false);
  // Cleared for the same reason; its value is not used here.
  flags.kelo_followup_armed.exchange(false);
  std::optional<std::string> thread;
  if (finish.services->assistant) thread = finish.services->assistant->active_thread_id();
  if (result) {
    if (!support::trim(result->polished).empty()) {
      support::log::info(kDictationLog,
                         fmt::format("[kelo] staging instruction for review ({} chars, new_chat={}, current_thread={})",
                                     result->polished.size(), new_chat, thread.value_or("none")));
      support::json::Object payload;
      // The key is sent in both cases, as null when there is no active thread.
      payload["currentThreadId"] = thread ? support::json::Value(*thread) : support::json::Value(nullptr);
      payload["newChat"] = new_chat;
      payload["text"] = result->polished;
      finish.app.events().emit("kelo-stage", support::json::Value(std::move(payload)));
    } else {
      support::log::info(kDictationLog, "[kelo] empty instruction — not sending to Kelo");
    }
  } else if (shell::has_error_emitted_marker(result.error())) {
    support::log::debug(kDictationLog,
                        fmt::format("[kelo] transcription failure already reported through voice-error: {}",
                                    shell::strip_error_emitted_marker(result.error())));
  } else {
    support::log::warn(kDictationLog, fmt::format("[kelo] transcription failed before send: {}", result.error()));
    support::json::Object payload;
    // The page gets the friendly wording, while the log line above keeps the raw error.
    payload["message"] = shell::friendly_error_text(result.error());
    finish.app.events().emit("kelo-error", support::json::Value(std::move(payload)));
  }
  clear_recovery(finish);
  clear_finishing(finish, "kelo_done");
}

// True only while a meeting capture runs and its generation is still the one this chunk carries. A
// chunk with epoch 3 is stale once the generation reads 4, even if a capture is running.
bool meeting_chunk_current(const Finish& finish) {
  auto meeting = finish.app.try_state<shell::MeetingModeState>();
  return meeting && shell::meeting_capture_running(*meeting) &&
         meeting->generation->load() == finish.inputs.meeting_epoch;
}

// Ends a meeting chunk and starts the next. Whether the chunk is current is asked twice, since the
// meeting can be muted or left in between: once before its text is emitted and once before
// recording is armed again.
void meeting_route(const Finish& finish, const VoiceResult& result, const std::optional<std::string>& kept) {
  if (result) {
    if (!meeting_chunk_current(finish)) {
      support::log::info(kDictationLog, "[meeting_mode] discarding stale meeting chunk after mute/exit");
    } else if (!result->polished.empty()) {
      const std::uint64_t now = shell::diag_now_ms(finish.app.clock());
      support::log::info(kDictationLog, fmt::format("[meeting_mode] emitting polished transcript: {}",
                                                    log_excerpt(result->polished, kTranscriptLogChars)));
      support::json::Object payload;
      payload["text"] = result->polished;
      payload["timestamp_ms"] = now;
      finish.app.events().emit("meeting-transcript", support::json::Value(std::move(payload)));
    }
  }
  // Runs for a stale chunk too: its text is dropped, but the dictation state still has to leave
  // this take.
  const shell::AppSnapshot snapshot = settle(finish, result);
  report_unless_shown(finish, result, kept);
  shell::refresh_tray(finish.app, snapshot.state);
  shell::emit_app_state(finish.app, snapshot);
  shell::emit_meeting_stt_state(finish.app);
  clear_finishing(finish, "meeting_done");
  clear_recovery(finish);
  if (!meeting_chunk_current(finish)) return;
  // Blocks this finish task for the 100 ms, on the application's clock and not directly on the
  // system's.
  finish.app.clock().sleep_for(kMeetingRearmDelay);
  // The bounce guard is for a key pressed again too soon; a chunk that settled within it would
  // otherwise end the meeting's dictation loop for good.
  (void)support::spawn_thread("meeting-rearm", [shared = finish.inputs.shared, app = finish.app] {
    // The thread holds its own copies of `shared` and `app`, since `finish` may be gone by the
    // time it runs.
    if (auto pipeline = app.try_state<shell::DictationPipeline>()) pipeline->start_recording(shared, app, false);
  });
}

// Ends an ordinary take. The edit watch is set up first, and only for a successful result, while
// the text has just been pasted; the state is settled after that.
void normal_route(const Finish& finish, const VoiceResult& result, const std::optional<std::string>& kept) {
  if (result && finish.services->edits) {
    // Read before the search for the pasted text, so that the time the search takes does not shift
    // it.
    const support::SteadyTime pasted_at = finish.app.clock().now();
    auto located = finish.services->edits->locate_previous_output(finish.inputs.target_pid,
                                                                  screen_context_copy(finish.app), result->polished);
    finish.services->edits->start_edit_watch(finish.inputs.backend, finish.app, finish.inputs.run_id,
                                             result->recording_id, result->polished, pasted_at, std::move(located));
  }
  const shell::AppSnapshot snapshot = settle(finish, result);
  report_unless_shown(finish, result, kept);
  shell::refresh_tray(finish.app, snapshot.state);
  shell::emit_app_state(finish.app, snapshot);
  shell::emit_meeting_stt_state(finish.app);
  clear_finishing(finish, "normal_done");
  clear_recovery(finish);
}

}  // namespace

void run_finish_pipeline(std::shared_ptr<const DictationServices> services, shell::AppHandle app, FinishInputs inputs) {
  Finish finish{std::move(services), std::move(app), std::move(inputs), nullptr};
  // Filled in separately because `app` has already been moved into `finish`; from here on the
  // parameters must not be used.
  finish.env = shell::shell_environment(finish.app);
  support::log::info(kDictationLog, fmt::format("[finish] pipeline start session={}", finish.inputs.session_label));
  std::string language = shell::hot_path_language(finish.app).value_or(std::string(kDefaultDictationLanguage));

  std::optional<SpeechEnergy> energy = finish.inputs.energy;
  // When this gives none as well, the gate is skipped and the take goes on to speech-to-text.
  if (!energy) energy = measure_speech_energy(finish.inputs.wav);
  // Both values must be low: peak 0.002 with RMS 0.0005 is silent, but peak 0.01 with the same RMS
  // passes.
  if (energy && energy->silent()) {
    support::log::warn(kDictationLog,
                       fmt::format("[finish] no speech energy detected — suppressing transcription (peak={:.5f}, "
                                   "rms={:.5f}, samples={})",
                                   energy->peak, energy->rms, energy->samples));
    fail_before_backend(finish, std::string(kNoSpeechText), false);
    return;
  }
  // Comes before speech-to-text, which blocks until the recogniser answers; by then the user may
  // have moved to another field.
  read_context_the_press_missed(finish);
  // Starts as an error, so that a missing speech service takes the same path as a failed
  // transcription.
  support::Result<DictationSttResult> stt = std::unexpected(std::string("speech-to-text is not available"));
  if (finish.services->speech && finish.inputs.conditioned) {
    stt = finish.services->speech->transcribe_conditioned_dictation(finish.inputs.wav, *finish.inputs.conditioned,
                                                                    language, finish.inputs.meeting);
  } else if (finish.services->speech) {
    stt = finish.services->speech->transcribe_dictation(finish.inputs.wav, language, finish.inputs.meeting);
  }
  // Only the recogniser needs these samples, so their memory is released before the wait for the
  // backend.
  finish.inputs.conditioned.reset();
  if (!stt) {
    fail_before_backend(finish, stt.error(), true);
    return;
  }
  // Copied after the late read above, so it includes a context that the press missed.
  std::optional<std::string> screen_context = screen_context_copy(finish.app);
  if (finish.inputs.developer_problem) {
    // A spoken problem report has its own route: no site context, no polish, no edit watch.
    run_developer_problem_route(
        *finish.services, finish.app,
        ProblemRouteInputs{std::move(finish.inputs.wav), finish.inputs.run_id, finish.inputs.target_pid,
                           std::move(*stt), std::move(screen_context), finish.inputs.shared, finish.inputs.backend});
    return;
  }
  std::optional<std::string> target_app = target_app_of(finish);
  // Started before the hand-off, and its handle is dropped: this function does not wait for it.
  if (target_app) (void)start_site_context_task(*finish.services, finish.app, *target_app, finish.inputs.backend);

  HandoffInputs handoff;
  // Lent to the hand-off and taken back from the outcome, because keep_failed_take may still have
  // to write it to disk.
  handoff.wav = std::move(finish.inputs.wav);
  handoff.target_app = target_app;
  handoff.run_id = finish.inputs.run_id;
  handoff.stt = std::move(*stt);
  handoff.screen_context = std::move(screen_context);
  handoff.backend = finish.inputs.backend;
  handoff.meeting = finish.inputs.meeting;
  handoff.kelo = finish.inputs.kelo;
  handoff.target_pid = finish.inputs.target_pid;
  // Set even when target_app is empty: the lookup has been done and found nothing.
  handoff.target_looked_up = true;
  HandoffOutcome outcome = run_voice_polish_sse(*finish.services, finish.app, std::move(handoff));
  finish.inputs.wav = std::move(outcome.wav);
  std::optional<std::string> kept;
  // Once the audio was sent, the backend has the recording and no copy is kept here. This stands
  // before the generation check, so a failed take is kept for retry even when a newer recording
  // has replaced it.
  if (!outcome.result && !outcome.audio_sent) {
    kept = keep_failed_take(finish, std::string(shell::strip_error_emitted_marker(outcome.result.error())), target_app,
                            outcome.message_polish, outcome.kept_here);
  }

  auto session = finish.app.try_state<shell::RecordingSessionState>();
  // A take stopped at generation 7 is superseded once the session reads 8. Without a session state
  // the take counts as current; with one, a take that carries no generation does not.
  const bool current =
      !session || (finish.inputs.generation && *finish.inputs.generation == session->generation.load());
  if (!current) {
    support::log::info(kDictationLog,
                       fmt::format("[record] finish superseded by a newer recording — leaving the live run intact "
                                   "(run_id={})",
                                   finish.inputs.run_id.value_or("none")));
    // Only the finishing mark is cleared. The state, tray and recovery record are left alone,
    // since they now belong to the newer recording.
    clear_finishing(finish, "superseded_finish");
    return;
  }
  // The assistant is tested first, so a take with both flags set ends there and does not arm
  // another meeting chunk.
  if (finish.inputs.kelo) return assistant_route(finish, outcome.result);
  if (finish.inputs.meeting) return meeting_route(finish, outcome.result, kept);
  normal_route(finish, outcome.result, kept);
}

}  // namespace hesk::dictation
