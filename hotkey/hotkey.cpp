/*
 * Forwards the shell's calls to one shared KeyboardHook. Whichever call comes first creates it,
 * and the language makes that creation thread-safe, so callbacks and the record key may be set
 * before or after the hook starts.
 */
#include "hotkey/hotkey.h"

#include <utility>

namespace hesk::hotkey {

KeyboardHook& process_keyboard_hook() {
  static KeyboardHook* const hook = new KeyboardHook();
  return *hook;
}

void set_record_hotkey(const RecordHotkey& hotkey) { process_keyboard_hook().set_record_hotkey(hotkey); }

void set_assistant_ctrl_callbacks(Callback first, Callback second, Callback third) {
  process_keyboard_hook().set_assistant_ctrl_callbacks(std::move(first), std::move(second), std::move(third));
}

void set_assistant_ctrl_hotkey_enabled(bool requested) {
  process_keyboard_hook().set_assistant_ctrl_hotkey_enabled(requested);
}

support::ThreadHandle start_keyboard_hook(std::shared_ptr<platform::KeyEventSource> source) {
  return process_keyboard_hook().start_keyboard_hook(std::move(source));
}

}  // namespace hesk::hotkey
