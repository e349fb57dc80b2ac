/*
 * Keeps at most one edit watcher registered and signals it through its tokens. Starting,
 * finalizing and cancelling each take the handle out of the slot under the lock, so one watcher is
 * signalled by only one of them. A watcher that ends by itself calls clear with its generation.
 */
#include "desktop/shell/state/edit_watcher_state.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kPoisonedText = "[edit-watch] watcher state lock poisoned; recovering";

}  // namespace

WatcherHandle EditWatcherState::start() {
  auto guard = watcher.lock_recover(kPoisonedText, kEditWatchLog);
  if (auto previous = std::exchange(*guard, std::nullopt)) {
    support::log::info(kEditWatchLog, "[edit-watch] cancelling previous watcher");
    previous->cancel.cancel();
    // Gives the abandoned watcher a chance to see its token before the new one starts.
    std::this_thread::yield();
  }
  WatcherHandle fresh;
  // fetch_add returns the value before the addition, hence the + 1: a counter at 0 gives
  // generation 1 and moves to 1.
  fresh.generation = generations.fetch_add(1) + 1;
  *guard = fresh;
  return fresh;
}

void EditWatcherState::finalize(std::string_view reason) {
  std::optional<WatcherHandle> running;
  {
    auto guard = watcher.lock_recover(kPoisonedText, kEditWatchLog);
    // The slot is empty from here on, so a later cancel no longer reaches this watcher and cannot
    // cut short its last reading.
    running = std::exchange(*guard, std::nullopt);
  }
  if (!running) return;
  support::log::info(kEditWatchLog, fmt::format("[edit-watch] finalizing watcher — {}", reason));
  running->finalize.cancel();
}

void EditWatcherState::cancel(std::string_view reason) {
  std::optional<WatcherHandle> running;
  {
    auto guard = watcher.lock_recover(kPoisonedText, kEditWatchLog);
    // The handle is moved out so that logging and raising the token happen after the lock is let
    // go.
    running = std::exchange(*guard, std::nullopt);
  }
  if (!running) return;
  support::log::info(kEditWatchLog, fmt::format("[edit-watch] cancelling watcher — {}", reason));
  running->cancel.cancel();
}

void EditWatcherState::clear(std::uint64_t generation) {
  auto guard = watcher.lock();
  if (guard.poisoned()) return;
  // If watcher 1 was replaced by watcher 2, clear(1) compares 2 with 1 and leaves the slot as it
  // is.
  if (*guard && (*guard)->generation == generation) guard->reset();
}

void cancel_edit_watch(const AppHandle& app, std::string_view reason) {
  if (auto state = app.try_state<EditWatcherState>()) state->cancel(reason);
}

void finalize_edit_watch(const AppHandle& app, std::string_view reason) {
  if (auto state = app.try_state<EditWatcherState>()) state->finalize(reason);
}

}  // namespace hesk::shell
