/*
 * Stops the running edit watcher by taking it out of the shared state under the lock and firing
 * its token after the lock is released.
 */
#include "desktop/shell/edit_watcher_state.h"

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::shell {
namespace {
constexpr std::string_view kLogTarget = "hesk_desktop::edit_watch";
}

void cancel_edit_watch(const AppHandle& app, std::string_view reason) {
  auto state = app.try_state<EditWatcherState>();
  if (!state) return;
  std::optional<RunningEditWatcher> running;
  {
    auto guard = state->watcher.lock_recover("[edit-watch] watcher state lock poisoned; recovering", kLogTarget);
    // Leaves the state empty, so of two cancels at once only one gets the watcher and fires it.
    running = std::exchange(*guard, std::nullopt);
  }
  if (!running) return;
  support::log::info(kLogTarget, fmt::format("[edit-watch] cancelling watcher — {}", reason));
  running->cancel.cancel();
}

}  // namespace hesk::shell
