#pragma once
// The running post-paste edit watcher, so that a new paste or a tray polish can stop it: the
// watcher runs until its token fires. The program registers the state with no watcher.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/runtime/cancellation.h"
#include "support/sync/mutex.h"

namespace hesk::shell {

struct RunningEditWatcher {
  support::CancellationSource cancel;
};

struct EditWatcherState {
  support::Mutex<std::optional<RunningEditWatcher>> watcher;
};

// Takes the running watcher out of the registered state and fires its token, logging the reason.
// Nothing to do without a watcher or without the state.
void cancel_edit_watch(const AppHandle& app, std::string_view reason);

}  // namespace hesk::shell
