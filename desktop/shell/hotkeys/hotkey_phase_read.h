#pragma once
// The bounded read of the dictation phase that every hotkey thread makes: a few non-waiting
// tries over about two seconds, so that a hotkey never queues behind a long holder of the lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/shell/state/shared_app.h"
#include "support/time/clock.h"

namespace hesk::shell {

inline constexpr int kHotkeyLockTries = 100;
inline constexpr auto kHotkeyLockRetry = std::chrono::milliseconds(20);
// What the skip warning names: the tries times the retry interval.
inline constexpr std::uint64_t kHotkeyLockBusyMs = 2000;

// The phase, or none when the lock stayed held for every try; the lock is let go before it
// returns. The first failed try of a read logs "[hotkey] {label} waiting for shared app lock"
// (debug); giving up logs "[hotkey] {label} skipped — shared app lock busy for 2000ms" (warn) and
// leaves the breadcrumb "lock_busy:{label}". A poisoned lock is read through, with the warning and
// breadcrumb of lock_shared_app: one panic under the lock must not make every later hotkey wait
// two seconds and be dropped for the rest of the run.
std::optional<AppPhase> lock_shared_app_for_hotkey(SharedApp& shared, std::string_view label, support::Clock& clock);

}  // namespace hesk::shell
