#pragma once
// The program's keyboard hook: one instance for the life of the process, and the calls the
// application shell makes on it.

#include <memory>
#include <type_traits>

#include "hotkey/callback_slots.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/record_hotkey.h"
#include "platform/keyboard/key_event_source.h"
#include "support/base/spawn_thread.h"

namespace hesk::hotkey {

// Never destroyed, so the hook thread can outlive every static destructor.
KeyboardHook& process_keyboard_hook();

template <class F>
bool set_hotkey_callback(HotkeySlot<F> slot, std::type_identity_t<F> callback) {
  return process_keyboard_hook().set_hotkey_callback(slot, std::move(callback));
}

void set_record_hotkey(const RecordHotkey& hotkey);
void set_assistant_ctrl_callbacks(Callback first, Callback second, Callback third);
void set_assistant_ctrl_hotkey_enabled(bool requested);
// Called once at start-up; see KeyboardHook::start_keyboard_hook.
support::ThreadHandle start_keyboard_hook(std::shared_ptr<platform::KeyEventSource> source);

}  // namespace hesk::hotkey
