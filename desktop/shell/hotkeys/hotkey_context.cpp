/*
 * Gathers the registered states into the one bundle that the hotkey callbacks copy into their
 * threads.
 */
#include "desktop/shell/hotkeys/hotkey_context.h"

namespace hesk::shell {

HotkeyContext make_hotkey_context(const AppHandle& app, std::shared_ptr<SharedApp> shared) {
  auto long_dictation = app.try_state<LongDictationState>();
  auto meeting = app.try_state<MeetingModeState>();
  // A missing backend stays a null pointer, while the other two states fall back to fresh
  // defaults.
  return HotkeyContext{
      .app = app,
      .shared = std::move(shared),
      .backend = app.try_state<backend_client::BackendState>(),
      .long_dictation = long_dictation ? *long_dictation : LongDictationState{},
      .meeting = meeting ? *meeting : MeetingModeState{},
  };
}

}  // namespace hesk::shell
