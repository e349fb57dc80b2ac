/*
 * Polls the shared record's lock on the given clock and returns the phase from the first try that
 * gets it. A lock that stays held ends in a warning, a breadcrumb and an empty result, which
 * callers have to treat as an unknown phase.
 */
#include "desktop/shell/hotkeys/hotkey_phase_read.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/logging/breadcrumbs.h"
#include "support/log/log.h"

namespace hesk::shell {
std::optional<AppPhase> lock_shared_app_for_hotkey(SharedApp& shared, std::string_view label, support::Clock& clock) {
  bool logged_wait = false;
  for (int attempt = 0; attempt < kHotkeyLockTries; ++attempt) {
    if (std::optional<support::MutexGuard<SharedAppRecord>> guard = shared.record.try_lock()) {
      if (guard->poisoned()) {
        support::log::warn(kDesktopLog,
                           [&] { return fmt::format("[lock] recovering poisoned SharedApp lock for {}", label); });
        push_breadcrumb_str("lock:poison_recovered");
      }
      return (**guard).phase;
    }
    if (!logged_wait) {
      logged_wait = true;
      support::log::debug(kDesktopLog, [&] { return fmt::format("[hotkey] {} waiting for shared app lock", label); });
    }
    // Sleeps after the last failed try too, so giving up takes 100 × 20 ms = 2000 ms, the figure
    // in the warning.
    clock.sleep_for(kHotkeyLockRetry);
  }
  support::log::warn(kDesktopLog, [&] {
    return fmt::format("[hotkey] {} skipped — shared app lock busy for {}ms", label, kHotkeyLockBusyMs);
  });
  push_breadcrumb(fmt::format("lock_busy:{}", label));
  return std::nullopt;
}

}  // namespace hesk::shell
