#pragma once
// The record-key-plus-Space callback that locks a long dictation, and the press that stops a
// locked one.

#include "desktop/shell/hotkeys/hotkey_context.h"

namespace hesk::shell {

// On the hook thread: in meeting mode (active, not stopping) only logs; otherwise starts
// run_long_dictation_lock.
void on_long_dictation_hotkey(const HotkeyContext& context);
// Reads the phase ("long dictation"): idle sets lock_pending (the start locks), recording locks
// now, processing or busy does nothing.
void run_long_dictation_lock(const HotkeyContext& context);

// A record-key press while locked: marks the next release to be swallowed and the take as
// finishing, unlocks (announcing "long-dictation-unlocked" when it was locked). The caller then
// finishes the take.
void stop_long_dictation_for_processing(const HotkeyContext& context);

}  // namespace hesk::shell
