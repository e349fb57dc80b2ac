/*
 * Turns the assistant key's press, release and cancel into short threads that read the dictation
 * phase and start, finish or cancel a take on the shared recording path. A press is marked pending
 * before its thread exists. A release that overtakes the start finds that mark, or the start's own
 * flag, and queues a finish instead.
 */
#include "desktop/shell/hotkeys/assistant_hotkey.h"

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_phase_read.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/mic_cleanup.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/meeting/meeting_chunk_ceiling.h"
#include "desktop/shell/recovery/queued_finish.h"

namespace hesk::shell {

void on_kelo_hotkey_press(const HotkeyContext& context) {
  record_press_pending().store(true);
  try {
    spawn_hotkey_thread("kelo-start", [context] { run_kelo_start(context); });
  } catch (...) {
    // No start thread is left to clear the mark; a later release would queue a finish for a start
    // that never comes.
    record_press_pending().store(false);
    throw;
  }
}

void on_kelo_hotkey_release(const HotkeyContext& context) {
  spawn_release_mic_cleanup(context.shared, context.app, context.backend, "kelo_hotkey_release");
  spawn_hotkey_thread("kelo-finish", [context] { run_kelo_finish(context); });
}

void on_kelo_hotkey_cancel(const HotkeyContext& context) {
  spawn_hotkey_thread("kelo-cancel", [context] { run_kelo_cancel(context); });
}

void run_kelo_start(const HotkeyContext& context) {
  (void)run_guarded_callback("kelo.start", [&] {
    // A lock that stayed busy gives an empty result, which also differs from idle, so the press is
    // dropped.
    if (lock_shared_app_for_hotkey(*context.shared, "kelo start", context.app.clock()) != AppPhase::idle) return;
    kelo_recording().store(true);
    kelo_followup().store(false);
    begin_recording(context.shared, context.app);
    if (finish_queued().load()) {
      queue_guarded_finish(context.shared, context.app, context.backend, "kelo_release_during_start");
    }
  });
  record_press_pending().store(false);
}

void run_kelo_finish(const HotkeyContext& context) {
  (void)run_guarded_callback("kelo.finish", [&] {
    // Empty when the lock stayed busy; that passes the test against processing below, so a pending
    // press still gets its finish queued.
    std::optional<AppPhase> phase = lock_shared_app_for_hotkey(*context.shared, "kelo finish", context.app.clock());
    if (phase == AppPhase::recording) {
      // A leftover true would make the next assistant start queue a finish as soon as it has
      // begun.
      finish_queued().store(false);
      finish_recording(context.shared, context.app, context.backend);
    } else if (phase != AppPhase::processing && (record_press_pending().load() || recording_start_in_flight().load())) {
      queue_guarded_finish(context.shared, context.app, context.backend, "kelo_release_before_start");
    }
  });
}

void run_kelo_cancel(const HotkeyContext& context) {
  (void)run_guarded_callback("kelo.cancel", [&] {
    // Cleared before the phase is read, so a busy lock or an idle phase cannot leave them for the
    // next recording start.
    kelo_recording().store(false);
    kelo_followup().store(false);
    if (lock_shared_app_for_hotkey(*context.shared, "kelo cancel", context.app.clock()) == AppPhase::recording) {
      cancel_meeting_mode_recording(context.shared, context.app, "kelo ctrl shortcut");
    }
  });
}

}  // namespace hesk::shell
