/*
 * Carries out a request to finish a recording that cannot be finished at once, by polling the
 * shared app record from a background worker. A request raises the finish_queued flag and starts a
 * worker unless the queued_finish_worker flag is already up. The worker finishes the take once it
 * sees it recording, drops the request when nothing is left to finish, and gives up with an error
 * diagnostic after kQueuedFinishTimeoutMs. Code elsewhere calls it off by clearing finish_queued,
 * which the worker checks before each poll.
 */
#include "desktop/shell/recovery/queued_finish.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

using support::json::Object;
using support::json::Value;

// Cuts toward zero, so 1999 microseconds give 1. A negative span gives 0, since the unsigned cast
// would otherwise turn it into a huge wait that passes the time-out at once.
std::uint64_t whole_ms(support::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Clears the worker flag on every way out of the worker, a panic included; on the path that
// finishes the take this is after the finish has returned.
struct WorkerEnd {
  WorkerEnd() = default;
  // A copy would lower the flag a second time, possibly while a newer worker holds it.
  WorkerEnd(const WorkerEnd&) = delete;
  WorkerEnd& operator=(const WorkerEnd&) = delete;
  ~WorkerEnd() { queued_finish_worker().store(false); }
};

// What one poll saw.
enum class Poll { busy, recording, processing, idle };

Poll poll_phase(SharedApp& shared, bool& poison_reported) {
  // Trying instead of waiting keeps the time-out working while another thread holds the lock. The
  // guard ends with this function, so the worker does not hold it when it calls finish_recording.
  std::optional<support::MutexGuard<SharedAppRecord>> guard = shared.record.try_lock();
  if (!guard) return Poll::busy;
  // Read through a poisoned lock as the waiting lock does, so one panic under it does not turn
  // every later release into a time-out; the warning once per worker, not once per poll.
  if (guard->poisoned() && !poison_reported) {
    poison_reported = true;
    support::log::warn(kDesktopLog, "[lock] recovering poisoned SharedApp lock for queued finish");
    push_breadcrumb_str("lock:poison_recovered");
  }
  switch ((**guard).phase) {
    case AppPhase::recording: return Poll::recording;
    case AppPhase::processing: return Poll::processing;
    case AppPhase::idle: return Poll::idle;
  }
  return Poll::idle;
}

void report_recovered(std::uint64_t wait_ms, const std::string& reason) {
  Value context = Object{};
  context["wait_ms"] = wait_ms;
  context["reason"] = reason;
  context["lock"] = shared_app_lock_holder();
  context["trail"] = recent_breadcrumbs();
  report_shell_diagnostic("hotkey.queued_finish_recovered", core::DiagnosticSeverity::Warning, std::move(context));
}

void report_timeout(const AppHandle& app, std::uint64_t wait_ms, const std::string& reason, std::string_view state) {
  std::optional<std::pair<std::uint64_t, std::string>> session;
  if (auto sessions = app.try_state<RecordingSessionState>()) session = read_locked_state_text(*sessions);
  push_breadcrumb_str("queued_finish:timeout");
  Value context = Object{};
  context["wait_ms"] = wait_ms;
  context["reason"] = reason;
  context["state"] = state;
  context["lock"] = shared_app_lock_holder();
  // Both session fields are null together: when there is no session state, its lock is poisoned or
  // no id is set.
  context["session_id"] = session ? Value(session->second) : Value(nullptr);
  context["generation"] = session ? Value(session->first) : Value(nullptr);
  context["trail"] = recent_breadcrumbs();
  report_shell_diagnostic("hotkey.queued_finish_timeout", core::DiagnosticSeverity::Error, std::move(context));
}

}  // namespace

void queue_guarded_finish(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                          std::shared_ptr<backend_client::BackendState> backend, std::string reason) {
  // Raised before the worker can start, because a worker that finds the flag down leaves at once.
  finish_queued().store(true);
  push_breadcrumb(fmt::format("queued_finish:request:{}", reason));
  // The swap lets one caller through. A request that finds a worker running only has its reason
  // logged; that worker keeps its own reason and start time.
  if (queued_finish_worker().exchange(true)) {
    support::log::debug(kDesktopLog, [&] {
      return fmt::format("[hotkey] queued finish already has a retry worker — reason={}", reason);
    });
    return;
  }
  try {
    spawn_hotkey_thread("queued-finish", [shared = std::move(shared), app, backend = std::move(backend),
                                          reason = std::move(reason)]() mutable {
      run_queued_finish_worker(std::move(shared), app, std::move(backend), std::move(reason));
    });
  } catch (...) {
    // No worker runs after all: the next request must be free to start one.
    queued_finish_worker().store(false);
    throw;
  }
}

void run_queued_finish_worker(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                              std::shared_ptr<backend_client::BackendState> backend, std::string reason) {
  WorkerEnd end;
  support::Clock& clock = app.clock();
  const support::SteadyTime started = clock.now();
  bool poison_reported = false;
  // Holds what the latest unfinished poll saw, for the time-out report: "lock_busy" or "idle".
  std::string_view state = "idle";
  for (;;) {
    if (!finish_queued().load()) return;
    switch (poll_phase(*shared, poison_reported)) {
      case Poll::busy: state = "lock_busy"; break;
      case Poll::recording: {
        // Only the thread whose swap finds the request set finishes: a release or finish that
        // got there first has already cleared it.
        if (!finish_queued().exchange(false)) return;
        const std::uint64_t wait_ms = whole_ms(clock.now() - started);
        support::log::info(kDesktopLog, [&] {
          return fmt::format("[hotkey] queued finish recovered after {}ms — reason={}", wait_ms, reason);
        });
        // Reported before the finish, so the lock holder and breadcrumbs describe the wait and not
        // the finish itself.
        if (wait_ms >= kQueuedFinishReportMs) report_recovered(wait_ms, reason);
        finish_recording(shared, app, backend);
        return;
      }
      case Poll::processing:
        finish_queued().store(false);
        support::log::debug(kDesktopLog, "[hotkey] queued finish cleared — already processing");
        return;
      case Poll::idle:
        // Idle alone does not end the request: a press or a start still under way may yet reach
        // recording, so polling goes on while either flag is up.
        if (record_press_pending().load() || recording_start_in_flight().load()) {
          state = "idle";
          break;
        }
        finish_queued().store(false);
        support::log::debug(kDesktopLog, "[hotkey] queued finish cleared — start never reached recording");
        return;
    }
    const std::uint64_t wait_ms = whole_ms(clock.now() - started);
    // Checked after the poll, so a take found recording is still finished even when the limit has
    // just passed.
    if (wait_ms >= kQueuedFinishTimeoutMs) {
      // If another thread cleared the request first, the worker leaves without reporting a
      // time-out.
      if (finish_queued().exchange(false)) {
        support::log::error(kDesktopLog, [&] {
          return fmt::format("[hotkey] queued finish timed out after {}ms — reason={} state={}", wait_ms, reason,
                             state);
        });
        report_timeout(app, wait_ms, reason, state);
      }
      return;
    }
    clock.sleep_for(kQueuedFinishPoll);
  }
}

std::optional<std::pair<std::uint64_t, std::string>> read_locked_state_text(RecordingSessionState& sessions) {
  const std::uint64_t generation = sessions.generation.load();
  support::MutexGuard<std::optional<std::string>> id = sessions.current_id.lock();
  if (id.poisoned() || !*id) return std::nullopt;
  // The id is copied while its lock is still held, so the caller gets text of its own.
  return std::pair{generation, **id};
}

}  // namespace hesk::shell
