/*
 * Supplies the non-template parts of the pool reads: the cancellable wait, the claim on a slot,
 * the log lines and the hand-over of a job. run_blocking_read calls the slot and detail functions
 * around its deadline wait, and run_blocking_ax adds the process-id rule on top.
 */
#include "desktop/vocabulary/blocking_ax.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {}

bool sleep_or_cancel(support::Clock& clock, support::Duration duration, const support::CancellationToken& token) {
  return !token.wait_until(clock, clock.now() + duration);
}

// The exchange must be atomic because the job clears the same flag from a pool thread.
// skip_logged_ is a plain bool, so a slot belongs to one asking thread.
bool BlockingReadSlot::try_take(std::string_view label) {
  bool expected = false;
  if (busy_->compare_exchange_strong(expected, true)) return true;
  if (!skip_logged_) {
    skip_logged_ = true;
    support::log::warn(
        kEditWatchLog,
        fmt::format("[edit-watch] blocking AX task {} skipped: the previous read is still running", label));
  }
  return false;
}

namespace detail {

void log_blocking_timeout(std::string_view label) {
  support::log::warn(kEditWatchLog, fmt::format("[edit-watch] blocking AX task {} timed out", label));
}

void log_blocking_failure(std::string_view label, std::string_view failure) {
  support::log::warn(kEditWatchLog, fmt::format("[edit-watch] blocking AX task {} failed: {}", label, failure));
}

// Reads the exception in flight, so it belongs inside a catch block.
std::string describe_caught_exception() {
  support::PanicInfo info = support::panic_info_from_current_exception();
  return info.payload ? *info.payload : info.message();
}

bool submit_blocking(const shell::AppHandle& app, std::move_only_function<void()> job) {
  return app.blocking_pool().execute(std::move(job));
}

}  // namespace detail

std::optional<std::uint32_t> run_blocking_ax(const shell::AppHandle& app, std::string_view label,
                                             std::function<std::optional<std::uint32_t>()> foreground_pid,
                                             BlockingReadSlot* slot) {
  auto pid = run_blocking_read<std::uint32_t>(app, label, std::move(foreground_pid), slot);
  // An absent optional never equals 0, so a failed or timed-out read passes through as absent.
  if (pid == 0u) return std::nullopt;
  return pid;
}

}  // namespace hesk::vocabulary
