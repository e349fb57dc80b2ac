#pragma once
// Set-up's wiring of the keyboard hook: the nine callbacks in the hook's slots, in the program's
// order (each slot keeps only its first registration), the hook thread on the platform's key
// source, and the assistant's direct mode from TOLVANE_KELO_DIRECT.

#include <memory>
#include <optional>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "hotkey/keyboard_hook.h"
#include "platform/keyboard/key_event_source.h"
#include "support/base/env.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {

// The platform's key source, registered at start-up once the layers are connected.
struct KeySourceState {
  std::shared_ptr<platform::KeyEventSource> source;
};

// Direct mode is asked for when the variable holds text that is not blank.
bool kelo_direct_requested(const support::Env& env);

// Registers the callbacks on `hook` and starts its thread on `source`; without a source nothing
// watches the keys and no thread is returned.
std::optional<support::ThreadHandle> register_hotkey_callbacks(hotkey::KeyboardHook& hook, const AppHandle& app,
                                                               std::shared_ptr<SharedApp> shared,
                                                               std::shared_ptr<platform::KeyEventSource> source,
                                                               const support::Env& env);

}  // namespace hesk::shell
