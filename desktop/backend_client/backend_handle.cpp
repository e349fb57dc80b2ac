/*
 * Keeps a backend for its one owner and stops it when the owner lets go. A handle made for a child
 * holds a process and a clock, one made for an external service holds neither and only remembers
 * that it is external. Destruction, move assignment and an explicit call all go through release(),
 * which empties the handle before it stops the child, so a second call finds nothing to do. The
 * stopping itself is in stop_backend: ask, wait, force, wait again.
 */
#include "desktop/backend_client/backend_handle.h"

#include <fmt/format.h>

#include <utility>

#include "desktop/backend_client/log_target.h"
#include "support/base/catch_all.h"
#include "support/log/log.h"

namespace hesk::backend_client {

BackendHandle BackendHandle::child(std::unique_ptr<BackendProcess> process, std::string base_url, std::string secret,
                                   std::shared_ptr<support::Clock> clock) {
  return BackendHandle(std::move(process), {std::move(base_url), std::move(secret)}, std::move(clock), false);
}

BackendHandle BackendHandle::external(std::string base_url, std::string secret) {
  return BackendHandle(nullptr, {std::move(base_url), std::move(secret)}, nullptr, true);
}

BackendHandle::BackendHandle(std::unique_ptr<BackendProcess> process, BackendEndpoint endpoint,
                             std::shared_ptr<support::Clock> clock, bool external)
    : process_(std::move(process)), endpoint_(std::move(endpoint)), clock_(std::move(clock)), external_(external) {
  // release() dereferences the clock whenever there is a process, so a child never goes without
  // one. An external handle may keep it null.
  if (process_ && !clock_) clock_ = support::real_clock();
}

// The flag is exchanged, not copied: with it still set, the moved-from handle would log the
// external line from its own destructor. The moved-from process pointer is null, so that handle
// stops nothing either.
BackendHandle::BackendHandle(BackendHandle&& other) noexcept
    : process_(std::move(other.process_)),
      endpoint_(std::move(other.endpoint_)),
      clock_(std::move(other.clock_)),
      external_(std::exchange(other.external_, false)) {}

BackendHandle& BackendHandle::operator=(BackendHandle&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments: overwriting process_ would destroy the old process object
    // without going through stop_backend.
    release();
    process_ = std::move(other.process_);
    endpoint_ = std::move(other.endpoint_);
    clock_ = std::move(other.clock_);
    external_ = std::exchange(other.external_, false);
  }
  return *this;
}

BackendHandle::~BackendHandle() { release(); }

std::optional<int> BackendHandle::child_pid() const {
  if (!process_) return std::nullopt;
  return process_->pid();
}

void BackendHandle::release() {
  // Runs from destructors: nothing may escape.
  (void)support::run_catching([this] {
    if (process_) {
      // Moved to a local first, so the handle already counts as released if the stop throws, and
      // no later release() tries again.
      auto process = std::move(process_);
      stop_backend(*process, *clock_);
    } else if (std::exchange(external_, false)) {
      support::log::info(kLogTarget, "[backend] external backend mode — no child process to stop");
    }
  });
}

void stop_backend(BackendProcess& process, support::Clock& clock) {
  support::log::info(kLogTarget, fmt::format("[backend] shutting down daemon pid={}", process.pid()));
  process.terminate();
  // Returns as soon as the child ends. One that exits after 0.4 s costs 0.4 s; one that ignores
  // SIGTERM costs the full 3 s, then up to 5 s more below, so 8 s at most.
  if (auto status = process.wait_until(clock.now() + kBackendStopGrace)) {
    if (status->success()) {
      support::log::info(kLogTarget, "[backend] daemon exited cleanly");
    } else {
      support::log::warn(kLogTarget,
                         fmt::format("[backend] daemon exited during shutdown with status={}", status->display()));
    }
    return;
  }
  support::log::warn(kLogTarget, "[backend] graceful shutdown timed out — SIGKILL");
  process.kill();
  if (!process.wait_until(clock.now() + kBackendKillWait)) {
    support::log::warn(kLogTarget, fmt::format("[backend] daemon pid={} still running after SIGKILL; "
                                               "leaving it to the process reaper",
                                               process.pid()));
  }
}

}  // namespace hesk::backend_client
