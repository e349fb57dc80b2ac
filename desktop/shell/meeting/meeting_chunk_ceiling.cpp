/*
 * Ends a meeting recording in one of two ways: a timer finishes it at the time ceiling, or a
 * cancel discards its audio. The timer runs as a task on the app's executor and, after its sleep,
 * checks that it still belongs to the current chunk. The cancel clears the side state first, stops
 * the recorder and returns to idle under the shared lock, then announces the new state and drains
 * the leftover audio on another thread.
 */
#include "desktop/shell/meeting/meeting_chunk_ceiling.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_phase_read.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/hotkeys/mic_cleanup.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/base/panic.h"
#include "support/log/log.h"

namespace hesk::shell {
void meeting_time_ceiling(MeetingModeState meeting, std::uint64_t generation, std::shared_ptr<SharedApp> shared,
                          std::shared_ptr<backend_client::BackendState> backend, const AppHandle& app) {
  app.clock().sleep_for(kMeetingChunkCeiling);
  // The sleep runs its full length even if the chunk ended earlier. A timer started for generation
  // 4 that wakes to find 5 returns here and leaves the newer chunk alone.
  if (!meeting.active->load() || meeting.stopping->load() || meeting.generation->load() != generation) return;
  // The meeting flags do not show whether a take is running, so the phase is read as well; in any
  // phase but recording there is nothing to finish.
  if (lock_shared_app_for_hotkey(*shared, "meeting time ceiling", app.clock()) != AppPhase::recording) return;
  support::log::info(kDesktopLog, fmt::format("[meeting_mode] time ceiling ({}s) — finishing chunk",
                                              std::chrono::seconds(kMeetingChunkCeiling).count()));
  finish_recording(std::move(shared), app, std::move(backend));
}

support::JoinHandle<void> spawn_meeting_time_ceiling(MeetingModeState meeting, std::uint64_t generation,
                                                     std::shared_ptr<SharedApp> shared,
                                                     std::shared_ptr<backend_client::BackendState> backend,
                                                     const AppHandle& app) {
  // The task owns its arguments, including a copy of app, because the caller may have returned
  // long before the sleep ends.
  return app.executor().spawn([meeting = std::move(meeting), generation, shared = std::move(shared),
                               backend = std::move(backend), app]() mutable {
    meeting_time_ceiling(std::move(meeting), generation, std::move(shared), std::move(backend), app);
  });
}

void cancel_meeting_mode_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app, std::string_view reason) {
  // These resets come before the phase check, so they take effect even when no recording turns out
  // to be running.
  last_finish_ms().store(diag_now_ms(app.clock()));
  reset_long_dictation(app);
  clear_in_progress_recording(app);
  developer_problem_start().store(false);
  if (auto routes = app.try_state<RecordingRouteState>()) {
    support::MutexGuard<RecordingRoute> route = routes->route.lock();
    // A poisoned route is left as it was: what a half-done change left there is not ours to guess.
    if (!route.poisoned()) *route = RecordingRoute::none;
  }

  // Stays empty when stopping the recorder fails; the state still goes to idle and is announced,
  // and only the drain is skipped.
  std::optional<support::Receiver<recorder::CapturedAudio>> audio;
  AppSnapshot idle;
  {
    support::MutexGuard<SharedAppRecord> guard = shared->record.lock();
    // Checked under the same lock as the stop and the reset, so the phase cannot change in
    // between. Returning here announces nothing.
    if (guard.poisoned() || guard->phase != AppPhase::recording) return;
    support::Result<StoppedTake> stopped = stop_recorder(*guard, app.clock().now());
    if (stopped) {
      audio = std::move(stopped->audio);
    } else {
      support::log::warn(kDesktopLog, fmt::format("[meeting_mode] cancel failed ({}): {}", reason, stopped.error()));
    }
    idle = reset_to_idle_snapshot(*guard, *shell_environment(app)->folders);
    support::log::info(kDesktopLog, fmt::format("[meeting_mode] recording cancelled — reason={}", reason));
  }
  // Announced only after the lock is let go: the listeners may read the state themselves.
  emit_app_state(app, idle);
  refresh_tray(app, idle.state);
  emit_meeting_stt_state(app);

  if (!audio) return;
  try {
    // The thread owns the receiver and shares the clock, so neither depends on this call's frame.
    spawn_hotkey_thread("cancel-drain", [audio = std::move(*audio), clock = app.shared_clock()]() mutable {
      drain_cancelled_audio(std::move(audio), *clock);
    });
  } catch (const support::Panic&) {
    // Without the drain the recorder's reply is simply dropped with the channel.
  }
}

void drain_cancelled_audio(support::Receiver<recorder::CapturedAudio> audio, const support::Clock& clock) {
  discard_stopped_audio(std::move(audio), clock);
}

}  // namespace hesk::shell
