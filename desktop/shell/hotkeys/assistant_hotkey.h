#pragma once
// The assistant's Ctrl hold-to-talk: press, release and cancel. The hook keeps its Ctrl hold
// detection off, so in this program nothing fires these; they stay thin and share the record
// key's recording path. kelo_recording() is what marks the take as the assistant's.

#include "desktop/shell/hotkeys/hotkey_context.h"

namespace hesk::shell {

// Sets record_press_pending() and starts run_kelo_start.
void on_kelo_hotkey_press(const HotkeyContext& context);
// Starts the microphone clean-up ("kelo_hotkey_release") and run_kelo_finish.
void on_kelo_hotkey_release(const HotkeyContext& context);
// Starts run_kelo_cancel.
void on_kelo_hotkey_cancel(const HotkeyContext& context);

// Each runs its body under the panic guard ("kelo.start", "kelo.finish", "kelo.cancel"), so a
// panic is logged and reported there and the thread ends normally.
// From idle only: an assistant take; clears record_press_pending() afterwards, even after a panic.
void run_kelo_start(const HotkeyContext& context);
// Finishes a recording take, or queues a guarded finish for a start still under way.
void run_kelo_finish(const HotkeyContext& context);
// Drops the assistant flags and cancels a recording take ("kelo ctrl shortcut").
void run_kelo_cancel(const HotkeyContext& context);

}  // namespace hesk::shell
