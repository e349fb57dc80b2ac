#pragma once
// The record key's press and release, called by the keyboard hook on its own thread. The
// callbacks decide from atomic flags alone and start a short-lived thread for anything that needs
// the dictation state; the flags (hotkey_flags.h) close the gaps between a phase read and what
// the other threads do meanwhile.

#include <memory>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/hotkeys/hotkey_context.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::shell {

// Meeting mode (active, not stopping): mutes it and starts run_hotkey_mute. Otherwise sets
// record_press_pending() and starts run_record_press.
void on_record_key_press(const HotkeyContext& context);
// The mute's release only re-emits the meeting state; a release after a long-dictation stop is
// swallowed; a locked long dictation keeps recording. Otherwise starts the microphone clean-up and
// run_record_release.
void on_record_key_release(const HotkeyContext& context);

// The press thread: starts a take from idle, stops a locked long dictation, abandons a processed
// take for a fresh one. Clears record_press_pending() on every way out.
void run_record_press(const HotkeyContext& context);
// The release thread: finishes a recording take, or queues a guarded finish when the take has not
// started yet or the phase cannot be read.
void run_record_release(const HotkeyContext& context);
// Cancels the meeting chunk being recorded ("hotkey mute").
void run_hotkey_mute(const HotkeyContext& context);

// Thread bodies other paths start: the stuck-state watchdog's finish, and the next meeting chunk.
void run_finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                          std::shared_ptr<backend_client::BackendState> backend);
void run_begin_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app);

}  // namespace hesk::shell
