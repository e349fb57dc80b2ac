#pragma once
// The program's managed states, registered once at start-up in one fixed order. The handles
// that start-up makes before the shell is assembled (and hands to the set-up step) come in
// here, so every command, callback and task finds the same objects.

#include <memory>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/state/shared_app.h"
#include "support/events/managed_state.h"

namespace hesk::app {

struct StartupHandles {
  std::shared_ptr<shell::SharedApp> shared_app;           // idle, no result, no error
  std::shared_ptr<backend_client::BackendState> backend;  // empty endpoint slot
};

// Fresh handles: the dictation idle, no backend recorded yet.
StartupHandles make_startup_handles();

// Registers every state, in order, each once. Fails (naming the type) when one is already there.
// `dictation` is what the pipeline reaches (the microphone, speech-to-text, the field reads);
// null: none of it, as a machine without those parts has; the long-dictation lock is filled in.
support::Result<void> register_managed_states(support::ManagedState& states, const StartupHandles& handles,
                                              std::shared_ptr<dictation::DictationServices> dictation = nullptr);

}  // namespace hesk::app
