/*
 * Locks a take so that it outlasts the key's release, and prepares a locked one for its finish.
 * The hook's callback starts a thread, which reads the phase and either locks at once or leaves a
 * request for the recording start.
 */
#include "desktop/shell/hotkeys/long_dictation_hotkey.h"

#include "desktop/shell/logging/log_targets.h"

#include "desktop/shell/hotkeys/hotkey_phase_read.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::shell {
void on_long_dictation_hotkey(const HotkeyContext& context) {
  if (meeting_capture_running(context.meeting)) {
    support::log::info(kDesktopLog, "[hotkey] long dictation hotkey ignored — meeting capture owns the record key");
    return;
  }
  spawn_hotkey_thread("long-dictation", [context] { run_long_dictation_lock(context); });
}

void run_long_dictation_lock(const HotkeyContext& context) {
  // An unreadable phase comes back empty and equals neither value below, so the press then has no
  // effect.
  std::optional<AppPhase> phase = lock_shared_app_for_hotkey(*context.shared, "long dictation", context.app.clock());
  if (phase == AppPhase::idle) {
    context.long_dictation.lock_pending->store(true);
    support::log::info(kDesktopLog, "[hotkey] long dictation lock pending until recording starts");
  } else if (phase == AppPhase::recording) {
    emit_long_dictation_locked(context.app);
  }
}

void stop_long_dictation_for_processing(const HotkeyContext& context) {
  support::log::info(kDesktopLog, "[hotkey] record key pressed while long dictation locked → process");
  // Both marks are set while locked still holds. In the opposite order a release could come in
  // between, find neither, and go on to finish the take itself.
  context.long_dictation.swallow_release->store(true);
  context.long_dictation.finishing->store(true);
  if (context.long_dictation.locked->exchange(false)) {
    support::log::info(kDesktopLog, "[hotkey] long dictation unlocked for processing");
    (void)context.app.shell().emit("long-dictation-unlocked", support::json::Value(support::json::Object{}));
  }
}

}  // namespace hesk::shell
