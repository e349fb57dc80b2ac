#pragma once
// The stuck-state watchdog. A finish pipeline that hangs or panics can leave the dictation in
// processing, and a release that never arrives can leave it recording; either way the record key
// stops working. One task samples the phase at a fixed period: a processing phase that lasts too
// long is reset to idle (and an orphaned recovery tap is polished again), a recording that lasts
// too long is finished as a release would finish it. Every heal leaves a breadcrumb and a
// diagnostics event with the trail.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "support/base/env.h"
#include "support/runtime/cancellation.h"
#include "support/runtime/join_handle.h"

namespace hesk::shell {

inline constexpr std::uint64_t kDefaultHealStuckSecs = 60;
inline constexpr std::uint64_t kLeastHealStuckSecs = 5;
inline constexpr std::uint64_t kDefaultHealRecordingSecs = 180;
inline constexpr std::uint64_t kLeastHealRecordingSecs = 30;
// The tick period is a quarter of the processing threshold, within these bounds: often enough to
// heal close to the threshold, rarely enough to cost nothing.
inline constexpr std::uint64_t kShortestWatchdogPeriodSecs = 2;
inline constexpr std::uint64_t kLongestWatchdogPeriodSecs = 15;
inline constexpr std::string_view kStuckProcessingReason = "watchdog_stuck_processing";

struct WatchdogSettings {
  std::uint64_t stuck_secs = kDefaultHealStuckSecs;
  std::uint64_t recording_secs = kDefaultHealRecordingSecs;
  std::uint64_t period_secs = kLongestWatchdogPeriodSecs;
  friend bool operator==(const WatchdogSettings&, const WatchdogSettings&) = default;
};

// TOLVANE_HEAL_STUCK_SECS and TOLVANE_HEAL_RECORDING_SECS: unsigned decimal integers of at least 5
// and 30; anything else, silently, the defaults.
WatchdogSettings read_watchdog_settings(const support::Env& env);

// What the watchdog uses of the record key's own state. Empty members do nothing (and a long
// dictation then counts as not locked).
struct RecordKeyHooks {
  // Whether a long dictation is managed and locked: it may record for any length.
  std::function<bool(const AppHandle&)> long_dictation_locked;
  // Clears FINISH_QUEUED, RECORD_PRESS_PENDING, QUEUED_FINISH_WORKER and
  // RECORDING_START_IN_FLIGHT, in that order, so nothing of the abandoned take stays pending.
  std::function<void()> clear_hotkey_flags;
  // Clears the long-dictation flags, announcing the unlock when one was set.
  std::function<void(const AppHandle&)> reset_long_dictation;
};

// The record key's own: its flags and the long-dictation state the app registered.
RecordKeyHooks record_key_hooks();

class StuckStateWatchdog {
 public:
  // Reads the settings now; later changes of the environment have no effect.
  StuckStateWatchdog(AppHandle app, std::shared_ptr<SharedApp> shared, RecordKeyHooks hooks);

  // The task's body: the first tick at once, then one per period on the app's clock; ticks missed
  // while the task was held up come at once, one after another, each counting a full period.
  // Ends only when `stop` is cancelled (the program never cancels it).
  void run(const support::CancellationToken& stop);

  const WatchdogSettings& settings() const { return settings_; }
  std::uint64_t processing_secs() const;
  std::uint64_t recording_secs() const;

  // For tests that drive the clock: waits, at most `real_bound` of real time, until `count` ticks
  // have been handled in all.
  bool wait_for_ticks(std::uint64_t count, std::chrono::milliseconds real_bound) const;
  // Waits for the polish of the last heal (if any) to end.
  void join_heal_recovery();

 private:
  void on_tick();
  void recording_remedy(std::uint64_t secs);
  void processing_remedy(std::uint64_t secs);

  AppHandle app_;
  std::shared_ptr<SharedApp> shared_;
  RecordKeyHooks hooks_;
  WatchdogSettings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ticked_;
  std::uint64_t processing_secs_ = 0;
  std::uint64_t recording_secs_ = 0;
  std::uint64_t ticks_ = 0;
  std::optional<support::JoinHandle<void>> heal_recovery_;
};

// Starts the watchdog as one task on the app's executor; it ends when the executor shuts down.
std::shared_ptr<StuckStateWatchdog> heal_stuck_states(const AppHandle& app, std::shared_ptr<SharedApp> shared,
                                                      RecordKeyHooks hooks = record_key_hooks());

// After a processing heal: polishes the orphaned recovery tap, if there is one and a backend
// runs, and offers the text as the latest result ("dictation-recovered"). One attempt, blocking.
void run_heal_recovery(const AppHandle& app, std::shared_ptr<backend_client::BackendState> backend);

}  // namespace hesk::shell
