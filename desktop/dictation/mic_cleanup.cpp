// The check after a key release that the microphone was really let go.

#include <fmt/format.h>

#include "desktop/dictation/log_targets.h"

#include "desktop/dictation/recording.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/state/dictation_states.h"
#include "recorder/recorder.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

// A missing route state or a poisoned lock counts as not a meeting, so the cleanup then goes ahead
// and finishes the recording.
bool meeting_owns_recording(const shell::AppHandle& app) {
  auto routes = app.try_state<shell::RecordingRouteState>();
  if (!routes) return false;
  auto guard = routes->route.lock();
  return !guard.poisoned() && *guard == shell::RecordingRoute::meeting;
}

}  // namespace

// Looks at the recorder twice, each time after a delay, and acts at most once: a take still
// recording is finished, and a microphone still held outside recording is released. Either action
// ends the function, as does a locked long dictation or a meeting that owns the recording. It
// sleeps on the calling thread.
void run_mic_cleanup(std::shared_ptr<const DictationServices> services, std::shared_ptr<PipelineTasks> tasks,
                     std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app, std::string reason,
                     std::shared_ptr<backend_client::BackendState> backend) {
  // The delays add up: the second one starts after the first look, not at the release.
  const support::Duration delays[] = {kMicCleanupFirst, kMicCleanupSecond};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    app.clock().sleep_for(delays[attempt - 1]);
    // Asked again after each sleep, since the lock may have been set during the wait.
    if (services->long_dictation && services->long_dictation->locked()) {
      support::log::debug(kDictationLog,
                          "[mic-cleanup] skipped after release — long dictation is intentionally locked");
      return;
    }
    // Phase and handles are copied out under one lock, so they belong to the same moment, and the
    // lock is free again before anything below acts on them.
    shell::AppPhase phase;
    bool mic_held = false;
    {
      auto guard = shared->record.try_lock();
      if (!guard) {
        support::log::debug(kDictationLog, fmt::format("[mic-cleanup] shared app lock busy after release attempt={} "
                                                       "reason={}",
                                                       attempt, reason));
        // A busy lock uses up the attempt. When it happens on the second one, the loop ends
        // without any action.
        continue;
      }
      shell::SharedAppRecord& record = **guard;
      phase = record.phase;
      // One remaining handle of the three is enough to count the microphone as held.
      mic_held = record.recorder.commands || record.recorder.chunk_sender || record.recorder.level_sender;
    }
    if (phase == shell::AppPhase::recording) {
      if (meeting_owns_recording(app)) {
        support::log::debug(kDictationLog, "[mic-cleanup] skipped after release — meeting capture owns recording");
        return;
      }
      support::log::warn(kDictationLog,
                         fmt::format("[mic-cleanup] release left recorder in recording state — finishing "
                                     "now attempt={} reason={}",
                                     attempt, reason));
      shell::push_breadcrumb(fmt::format("mic_cleanup:finish:{}:{}", attempt, reason));
      support::json::Object context;
      context["attempt"] = attempt;
      context["reason"] = reason;
      context["trail"] = shell::recent_breadcrumbs();
      shell::report_shell_diagnostic("mic_cleanup.finish_after_release", core::DiagnosticSeverity::Warning,
                                     support::json::Value(std::move(context)));
      // Called with the record's lock released; the guard's block above must stay closed before
      // this point.
      finish_recording(services, tasks, shared, app, backend);
      return;
    }
    if (mic_held) {
      std::optional<support::Receiver<recorder::CapturedAudio>> audio;
      {
        // The record is locked afresh, this time blocking, because the earlier guard is gone and
        // the recorder may have changed since the look.
        auto guard = shell::lock_shared_app(*shared, "mic_cleanup");
        audio = recorder::request_recorder_stop(guard->recorder);
      }
      // No receiver means that there is nothing to wait for. Otherwise the audio is awaited for at
      // most kRecorderStopWait and dropped on a thread of its own, which owns the receiver and a
      // shared clock, so this function returns without waiting for it.
      if (!audio) return;
      support::log::warn(kDictationLog, fmt::format("[mic-cleanup] forced stale mic stream release state={} attempt={} "
                                                    "reason={}",
                                                    shell::phase_label(phase), attempt, reason));
      shell::push_breadcrumb(fmt::format("mic_cleanup:force_release:{}:{}", attempt, reason));
      (void)support::spawn_thread("mic-discard", [audio = std::move(*audio), clock = app.shared_clock()]() mutable {
        (void)audio.recv_until(clock->now() + kRecorderStopWait);
      });
      return;
    }
    // Reached only when the take is not recording and no handle is held. The first such look says
    // nothing and lets the second one confirm it.
    if (attempt == 2) {
      support::log::debug(kDictationLog,
                          fmt::format("[mic-cleanup] release cleanup clean state={} mic_held={} reason={}",
                                      shell::phase_label(phase), mic_held, reason));
    }
  }
}

}  // namespace hesk::dictation
