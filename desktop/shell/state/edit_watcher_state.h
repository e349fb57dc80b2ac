#pragma once
// The running post-paste edit watcher, so that a new paste, a new recording or a tray polish can
// reach it. At most one is registered; its handle carries two shared tokens (the watcher task
// holds copies): `cancel` abandons the watcher without a report, `finalize` makes it take a last
// reading and report. The program registers the state with no watcher.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/runtime/cancellation.h"
#include "support/sync/mutex.h"

namespace hesk::shell {

struct WatcherHandle {
  support::CancellationSource cancel;
  support::CancellationSource finalize;
  std::uint64_t generation = 0;
};

struct EditWatcherState {
  // Takes out the registered watcher, if any, cancelling it ("cancelling previous watcher"), then
  // registers a new handle with fresh tokens and the next generation and returns it. The first
  // watcher of a state gets generation 1.
  WatcherHandle start();
  // Takes out the registered watcher and raises its finalize token; nothing without one.
  void finalize(std::string_view reason);
  // Takes out the registered watcher and raises its cancel token; nothing without one.
  void cancel(std::string_view reason);
  // The end of the watcher `generation`: removes the handle only when it is that watcher's and the
  // lock is healthy, so an older watcher never clears a newer one.
  void clear(std::uint64_t generation);

  support::Mutex<std::optional<WatcherHandle>> watcher;
  // One state per program, so its counter numbers the watchers of the process.
  std::atomic<std::uint64_t> generations{0};
};

// The registered state's cancel and finalize; nothing to do without the state.
void cancel_edit_watch(const AppHandle& app, std::string_view reason);
void finalize_edit_watch(const AppHandle& app, std::string_view reason);

}  // namespace hesk::shell
