/*
 * Turns presses and releases of the record key into starting, finishing or abandoning a take, or
 * into muting a running meeting. The hook callbacks look at flags and start threads, which read
 * the phase and act on it. A release thread can overtake its press thread, so
 * record_press_pending() and recording_start_in_flight() tell it that a take is on its way and its
 * finish must be queued. The press thread looks for such a queued finish once its start has
 * returned.
 */
#include "desktop/shell/hotkeys/record_key.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_phase_read.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/long_dictation_hotkey.h"
#include "desktop/shell/hotkeys/mic_cleanup.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/meeting/meeting_chunk_ceiling.h"
#include "desktop/shell/recovery/queued_finish.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kAbandonReason = "record_pressed_during_processing";

// Clears record_press_pending() on every way out of the press thread, a panic included: a flag
// left set would make every later release wait for a start that never comes.
struct PressEnd {
  PressEnd() = default;
  // A copy's destructor would clear the flag a second time, perhaps after a newer press had set
  // it.
  PressEnd(const PressEnd&) = delete;
  PressEnd& operator=(const PressEnd&) = delete;
  ~PressEnd() { record_press_pending().store(false); }
};

// Has to follow the start: a finish_queued() found set then means the key is already up, so no
// further release will come to end this take.
void queue_if_released_during_start(const HotkeyContext& context) {
  if (finish_queued().load())
    queue_guarded_finish(context.shared, context.app, context.backend, "release_during_start");
}

// A press while the previous take is still processing: the user wants a new take now, so the old
// one is let go (its finish pipeline runs on, unwatched) and the new one starts without the gap.
void abandon_and_start_fresh(const HotkeyContext& context) {
  support::log::info(kDesktopLog,
                     "[hotkey] record pressed during processing — abandoning previous take, starting fresh");
  // Carried out of the locked block, so the flags, tray and events below are handled after the
  // record's lock is let go.
  std::optional<AppSnapshot> idle;
  {
    // Waiting, and through a poisoned lock: the abandon repairs the state whatever it is.
    support::MutexGuard<SharedAppRecord> guard = context.shared->record.lock();
    idle = abandon_processing_snapshot(*guard, *shell_environment(context.app)->folders);
  }
  if (idle) {
    // These belong to the take just let go. A finish_queued() left over from it, for example,
    // would make queue_if_released_during_start end the fresh take right after its start.
    finish_queued().store(false);
    record_press_pending().store(false);
    queued_finish_worker().store(false);
    recording_start_in_flight().store(false);
    reset_long_dictation(context.app);
    support::log::info(kDesktopLog,
                       fmt::format("[record] processing run abandoned, reset to idle (reason={})", kAbandonReason));
    push_breadcrumb(fmt::format("cancel_processing:{}", kAbandonReason));
    refresh_tray(context.app, idle->state);
    emit_app_state(context.app, *idle);
    (void)sync_status_bar(context.app, "idle");
  }
  // The start is asked for even when the abandon gave no snapshot.
  if (auto pipeline = context.app.try_state<DictationPipeline>()) {
    pipeline->start_recording(context.shared, context.app, false);
  } else {
    support::log::warn(kDesktopLog, "[record] no dictation pipeline registered; start ignored");
  }
  queue_if_released_during_start(context);
}

}  // namespace

void on_record_key_press(const HotkeyContext& context) {
  if (meeting_capture_running(context.meeting)) {
    context.mute_release_pending->store(true);
    // From here the meeting counts as stopping, so another press no longer takes this branch.
    context.meeting.stopping->store(true);
    context.meeting.generation->fetch_add(1);
    emit_meeting_stt_state(context.app);
    spawn_hotkey_thread("hotkey-mute", [context] { run_hotkey_mute(context); });
    return;
  }
  // Set before the thread starts, so the release that follows always sees the press.
  record_press_pending().store(true);
  // Without a thread there is no PressEnd to clear the flag, so it is cleared here before the
  // exception goes on to the caller.
  try {
    spawn_hotkey_thread("record-press", [context] { run_record_press(context); });
  } catch (...) {
    record_press_pending().store(false);
    throw;
  }
}

void on_record_key_release(const HotkeyContext& context) {
  // The exchange uses the mark up, so one mute swallows one release and the next is judged by the
  // checks below. The same holds for swallow_release.
  if (context.mute_release_pending->exchange(false)) {
    emit_meeting_stt_state(context.app);
    return;
  }
  if (context.long_dictation.swallow_release->exchange(false)) {
    support::log::debug(kDesktopLog, "[hotkey] record key release consumed after long dictation stop");
    return;
  }
  // Only read here: the lock has to outlast this release, until a press stops the take or a reset
  // clears it.
  if (context.long_dictation.locked->load()) {
    support::log::info(kDesktopLog, "[hotkey] record key released while long dictation locked — keep listening");
    return;
  }
  // The two threads run side by side; nothing here makes the clean-up end before the finish
  // begins.
  spawn_release_mic_cleanup(context.shared, context.app, context.backend, "record_hotkey_release");
  spawn_hotkey_thread("record-release", [context] { run_record_release(context); });
}

void run_record_press(const HotkeyContext& context) {
  // Declared first and so destroyed last: the press counts as pending until the start and the
  // check for a queued finish are over. A release that reads idle meanwhile queues its finish
  // instead of giving up.
  PressEnd end;
  std::optional<AppPhase> phase = lock_shared_app_for_hotkey(*context.shared, "start", context.app.clock());
  if (!phase) return;
  switch (*phase) {
    case AppPhase::recording:
      if (context.long_dictation.locked->load()) {
        // Comes before the finish, because the key may be released while finish_recording is still
        // running and that release must find its mark.
        stop_long_dictation_for_processing(context);
        finish_recording(context.shared, context.app, context.backend);
      }
      // Otherwise the release finishes the take.
      return;
    case AppPhase::processing:
      // Read without being changed: the coming release still needs swallow_release, and finishing
      // must hold until the pipeline clears it.
      if (context.long_dictation.swallow_release->load() || context.long_dictation.finishing->load()) {
        support::log::debug(kDesktopLog, "[hotkey] record press ignored while long dictation is finishing");
        return;
      }
      abandon_and_start_fresh(context);
      return;
    case AppPhase::idle:
      begin_recording(context.shared, context.app);
      queue_if_released_during_start(context);
      return;
  }
}

void run_record_release(const HotkeyContext& context) {
  std::optional<AppPhase> phase = lock_shared_app_for_hotkey(*context.shared, "finish", context.app.clock());
  // An empty phase equals neither recording nor processing, so an unreadable state falls through
  // to the queueing below.
  if (phase == AppPhase::recording) {
    // This release finishes the take itself, so an earlier request to do so is withdrawn first.
    finish_queued().store(false);
    finish_recording(context.shared, context.app, context.backend);
    return;
  }
  if (phase == AppPhase::processing) return;
  // Example: on a quick tap this thread reads idle before the press thread has reached
  // begin_recording. The press is still pending, so the finish is queued as
  // "release_before_start"; had the phase been unreadable, the reason would be
  // "release_lock_busy".
  if (record_press_pending().load() || recording_start_in_flight().load()) {
    support::log::info(kDesktopLog, "[hotkey] release arrived before recording started — queue finish");
    queue_guarded_finish(context.shared, context.app, context.backend,
                         phase ? "release_before_start" : "release_lock_busy");
    return;
  }
  if (!phase) {
    support::log::info(kDesktopLog, "[hotkey] release could not read state — queue guarded finish retry");
    queue_guarded_finish(context.shared, context.app, context.backend, "release_state_unknown");
  }
  // Idle with nothing pending: there was no take to finish.
}

// Cancels only a chunk that is recording now. In another phase, or with an unreadable one, the
// stopping mark and new generation set by the press are all the mute does.
void run_hotkey_mute(const HotkeyContext& context) {
  if (lock_shared_app_for_hotkey(*context.shared, "mute", context.app.clock()) == AppPhase::recording) {
    cancel_meeting_mode_recording(context.shared, context.app, "hotkey mute");
  }
}

void run_finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                          std::shared_ptr<backend_client::BackendState> backend) {
  finish_recording(std::move(shared), app, std::move(backend));
}

void run_begin_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app) {
  begin_recording(std::move(shared), app);
}

}  // namespace hesk::shell
