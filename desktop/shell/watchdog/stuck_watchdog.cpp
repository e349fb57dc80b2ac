/*
 * Samples the dictation phase once per period and adds that period to the counter of the phase it
 * finds; a counter that reaches its threshold triggers the matching remedy. Control runs from
 * heal_stuck_states through run and on_tick to recording_remedy or processing_remedy. The
 * counters, the tick count and the recovery handle are guarded by mutex_, which is never held
 * together with the shared app lock. Work that may block leaves the tick: finishing a recording
 * gets its own thread, and run_heal_recovery goes to the executor.
 */
#include "desktop/shell/watchdog/stuck_watchdog.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "core/reporter/diagnostic_severity.h"
#include "desktop/backend_client/voice_polish.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/base/spawn_thread.h"
#include "support/base/text.h"
#include "support/http/client.h"
#include "support/log/log.h"
#include "support/time/interval.h"

namespace hesk::shell {
namespace {

// Digits only, at least `least`; anything else is none.
std::optional<std::uint64_t> read_secs(const support::Env& env, std::string_view name, std::uint64_t least) {
  auto text = env.get(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  // For an unsigned value from_chars takes no sign or leading space and stops at the first
  // non-digit, so "60s" fails the stop test. A number too large for 64 bits comes back as an
  // error.
  auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end || value < least) return std::nullopt;
  return value;
}

// The answer is never null, so run_heal_recovery can dereference it without a check.
std::shared_ptr<backend_client::BackendState> backend_of(const AppHandle& app) {
  if (auto backend = app.try_state<backend_client::BackendState>()) return backend;
  return std::make_shared<backend_client::BackendState>();  // reads as "backend not started"
}

// The trail is read during this call, so the remedies push their own breadcrumb first.
support::json::Value trail_context(std::string_view key, support::json::Value value) {
  support::json::Value context = support::json::Object{};
  context[std::string(key)] = std::move(value);
  context["trail"] = recent_breadcrumbs();
  return context;
}

}  // namespace

WatchdogSettings read_watchdog_settings(const support::Env& env) {
  WatchdogSettings settings;
  settings.stuck_secs = read_secs(env, "TOLVANE_HEAL_STUCK_SECS", kLeastHealStuckSecs).value_or(kDefaultHealStuckSecs);
  settings.recording_secs =
      read_secs(env, "TOLVANE_HEAL_RECORDING_SECS", kLeastHealRecordingSecs).value_or(kDefaultHealRecordingSecs);
  // The default 60 gives 60 / 4 = 15. The least value, 5, gives 5 / 4 = 1, which is raised to 2,
  // so healing then comes at the third processing sample, with the count at 6.
  settings.period_secs = std::clamp(settings.stuck_secs / 4, kShortestWatchdogPeriodSecs, kLongestWatchdogPeriodSecs);
  return settings;
}

RecordKeyHooks record_key_hooks() {
  RecordKeyHooks hooks;
  hooks.long_dictation_locked = [](const AppHandle& app) {
    // Looked up on each call, so a state registered after the hooks were made is still found;
    // without one the dictation counts as unlocked.
    auto state = app.try_state<LongDictationState>();
    return state && state->locked->load();
  };
  hooks.clear_hotkey_flags = [] {
    finish_queued() = false;
    record_press_pending() = false;
    queued_finish_worker() = false;
    recording_start_in_flight() = false;
  };
  hooks.reset_long_dictation = [](const AppHandle& app) { reset_long_dictation(app); };
  return hooks;
}

// The settings are read through the member app_, because the parameter has been moved from by
// then. This needs app_ to stay declared before settings_ in the class.
StuckStateWatchdog::StuckStateWatchdog(AppHandle app, std::shared_ptr<SharedApp> shared, RecordKeyHooks hooks)
    : app_(std::move(app)),
      shared_(std::move(shared)),
      hooks_(std::move(hooks)),
      settings_(read_watchdog_settings(shell_environment(app_)->env)) {}

void StuckStateWatchdog::run(const support::CancellationToken& stop) {
  support::Clock& clock = app_.clock();
  auto interval = support::Interval::starting_now(clock, std::chrono::seconds(settings_.period_secs));
  while (!stop.wait_until(clock, interval.next_tick())) {
    (void)interval.tick();  // due already: takes it without waiting
    on_tick();
    {
      // Counted only after on_tick has returned, so whoever sees the new count also sees the
      // counters that tick left behind.
      std::lock_guard lock(mutex_);
      ++ticks_;
    }
    ticked_.notify_all();
  }
}

void StuckStateWatchdog::on_tick() {
  AppPhase phase;
  {
    // The phase is copied out and the lock released at once, since processing_remedy takes the
    // same lock again later in this tick.
    auto guard = lock_shared_app(*shared_, "watchdog", app_.clock(), shared_app_lock_record());
    phase = guard->phase;
  }
  const std::uint64_t period = settings_.period_secs;
  std::uint64_t due_secs = 0;
  // The remedy is only chosen under mutex_ and carried out after its release: both remedies lock
  // mutex_ themselves, and a std::mutex must not be locked twice by one thread.
  enum class Remedy { none, finish, heal } remedy = Remedy::none;
  {
    std::lock_guard lock(mutex_);
    switch (phase) {
      case AppPhase::idle:
        processing_secs_ = 0;
        recording_secs_ = 0;
        break;
      case AppPhase::recording:
        processing_secs_ = 0;
        // Counts samples, not measured time: with the defaults, the twelfth recording sample in a
        // row reaches 12 * 15 = 180.
        recording_secs_ += period;
        if (recording_secs_ >= settings_.recording_secs) {
          remedy = Remedy::finish;
          due_secs = recording_secs_;
        }
        break;
      case AppPhase::processing:
        recording_secs_ = 0;
        // With the defaults the fourth processing sample in a row reaches 60. As the first sample
        // already counts 15, the phase may by then have lasted little more than 45 seconds.
        processing_secs_ += period;
        if (processing_secs_ >= settings_.stuck_secs) {
          remedy = Remedy::heal;
          due_secs = processing_secs_;
        }
        break;
    }
  }
  // A locked long dictation records for as long as the user wants; its count keeps growing, so an
  // unlocked one that goes on is finished at the next tick.
  if (remedy == Remedy::finish && hooks_.long_dictation_locked && hooks_.long_dictation_locked(app_)) return;
  if (remedy == Remedy::finish) recording_remedy(due_secs);
  if (remedy == Remedy::heal) processing_remedy(due_secs);
}

void StuckStateWatchdog::recording_remedy(std::uint64_t secs) {
  support::log::error(kDesktopLog, fmt::format("[heal] recording state stuck ~{}s — auto-finishing", secs));
  push_breadcrumb_str("heal:stuck_recording_finish");
  report_shell_diagnostic("state.recording_stuck_auto_finish", core::DiagnosticSeverity::Error,
                          trail_context("recording_secs", support::json::Value(secs)));
  // finish_recording blocks on the recorder; the next tick must not wait for it.
  (void)support::spawn_thread("<unnamed>", [shared = shared_, app = app_, backend = backend_of(app_)] {
    // Works on copies of the handles, so the thread does not depend on the watchdog staying alive.
    finish_recording(shared, app, backend);
  });
  std::lock_guard lock(mutex_);
  // Starting again from zero gives the finish a full threshold to take effect before another one
  // is launched.
  recording_secs_ = 0;
}

void StuckStateWatchdog::processing_remedy(std::uint64_t secs) {
  support::log::warn(kDesktopLog, fmt::format("[heal] processing state stuck ~{}s — healing", secs));
  std::optional<AppSnapshot> snapshot;
  {
    auto guard = lock_shared_app(*shared_, "watchdog_heal", app_.clock(), shared_app_lock_record());
    // Only the state change happens under the shared lock; hooks, tray, event and status bar
    // follow after its release. Without a snapshot none of them runs, and only the count is reset.
    snapshot = abandon_processing_snapshot(*guard, *shell_environment(app_)->folders);
  }
  if (snapshot) {
    if (hooks_.clear_hotkey_flags) hooks_.clear_hotkey_flags();
    if (hooks_.reset_long_dictation) hooks_.reset_long_dictation(app_);
    support::log::warn(
        kDesktopLog, fmt::format("[heal] stuck 'processing' state reset to idle (reason={})", kStuckProcessingReason));
    push_breadcrumb(fmt::format("heal:reset_idle:{}", kStuckProcessingReason));
    report_shell_diagnostic("state.healed", core::DiagnosticSeverity::Error,
                            trail_context("reason", support::json::Value(kStuckProcessingReason)));
    refresh_tray(app_, snapshot->state);
    emit_app_state(app_, *snapshot);
    (void)sync_status_bar(app_, "idle");
    auto recovery =
        app_.executor().spawn([app = app_, backend = backend_of(app_)] { run_heal_recovery(app, backend); });
    // Keeps the handle for join_heal_recovery, replacing that of an earlier heal. This guard must
    // end with the if block, because mutex_ is locked again right below.
    std::lock_guard lock(mutex_);
    heal_recovery_ = std::move(recovery);
  }
  std::lock_guard lock(mutex_);
  processing_secs_ = 0;
}

std::uint64_t StuckStateWatchdog::processing_secs() const {
  std::lock_guard lock(mutex_);
  return processing_secs_;
}

std::uint64_t StuckStateWatchdog::recording_secs() const {
  std::lock_guard lock(mutex_);
  return recording_secs_;
}

// The count is the total since the watchdog started, so a number already reached returns true at
// once; false means the bound ran out first.
bool StuckStateWatchdog::wait_for_ticks(std::uint64_t count, std::chrono::milliseconds real_bound) const {
  std::unique_lock lock(mutex_);
  return ticked_.wait_for(lock, real_bound, [&] { return ticks_ >= count; });
}

void StuckStateWatchdog::join_heal_recovery() {
  std::optional<support::JoinHandle<void>> recovery;
  {
    std::lock_guard lock(mutex_);
    // The handle is taken out under the lock and joined outside it, so ticks can go on meanwhile.
    // A second call finds no handle and returns immediately.
    recovery.swap(heal_recovery_);
  }
  if (recovery) (void)recovery->join();
}

std::shared_ptr<StuckStateWatchdog> heal_stuck_states(const AppHandle& app, std::shared_ptr<SharedApp> shared,
                                                      RecordKeyHooks hooks) {
  // The task holds its own reference, so the watchdog lives as long as the task even if the caller
  // drops the result.
  auto watchdog = std::make_shared<StuckStateWatchdog>(app, std::move(shared), std::move(hooks));
  (void)app.executor().spawn_with_token([watchdog](support::CancellationToken stop) { watchdog->run(stop); });
  return watchdog;
}

void run_heal_recovery(const AppHandle& app, std::shared_ptr<backend_client::BackendState> backend) {
  const std::vector<OrphanTake> orphans = recover_orphan_audio(app);
  if (orphans.empty()) return;
  std::optional<backend_client::BackendEndpoint> endpoint;
  {
    auto guard = backend->endpoint.lock();  // a poisoned lock still holds the last endpoint
    // Copied so the endpoint lock is not held during the blocking requests; all takes of this pass
    // use the same endpoint.
    endpoint = *guard;
  }
  // Each take ends either kept for a retry (no backend, or a failed request) or marked delivered
  // (text offered, or no words found). A failure does not stop the ones after it.
  for (const OrphanTake& orphan : orphans) {
    if (!endpoint) {
      keep_orphan_for_retry(app, orphan, "no backend running");
      continue;
    }
    auto text = recovered_text(app, *endpoint, orphan);
    if (!text) {
      support::log::warn(kDesktopLog, fmt::format("[heal] re-transcribe failed: {}", text.error()));
      keep_orphan_for_retry(app, orphan, "re-transcribe failed");
      continue;
    }
    if (support::trim(*text).empty()) {
      orphan_delivered(orphan);  // the backend heard it through and found no words
      continue;
    }
    // Logs the length only, not the dictated words.
    support::log::warn(kDesktopLog, fmt::format("[heal] recovered {} chars from the interrupted dictation",
                                                support::count_scalars(*text)));
    push_breadcrumb_str("heal:words_recovered");
    offer_recovered_text(app, *text);
    // Marked only once the text has been offered; the other order could give up the take before
    // its words reached the user.
    orphan_delivered(orphan);
  }
}

}  // namespace hesk::shell
