#pragma once
// What the record-key, long-dictation and assistant callbacks hold: cloned once when the
// callbacks are registered, then copied into each thread they start.

#include <atomic>
#include <memory>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::shell {

struct HotkeyContext {
  AppHandle app;
  std::shared_ptr<SharedApp> shared;
  std::shared_ptr<backend_client::BackendState> backend;
  LongDictationState long_dictation;
  MeetingModeState meeting;
  // True from a press that muted meeting mode until that key's release; shared by the two
  // record-key callbacks.
  std::shared_ptr<std::atomic<bool>> mute_release_pending = std::make_shared<std::atomic<bool>>(false);
};

// The registered LongDictationState, MeetingModeState and BackendState (fresh flags of their own
// where one is not registered, which then nothing else sees) and a new mute_release_pending.
HotkeyContext make_hotkey_context(const AppHandle& app, std::shared_ptr<SharedApp> shared);

}  // namespace hesk::shell
