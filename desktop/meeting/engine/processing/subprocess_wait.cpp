/*
 * Polls a running child until it ends, its job must stop or its time runs out, and turns each of
 * these into an output or an error text. The waiting thread and a watchdog thread measure from the
 * same start, but the watchdog's limit is later by kWatchdogMargin, so it acts only when the
 * waiting thread has not come back by then. The two share a WatchdogState, whose flag is set when
 * the Watchdog object goes out of scope. Stopping the child from the waiting thread goes through
 * terminate_subprocess.
 */
#include "desktop/meeting/engine/processing/subprocess_wait.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/meeting/engine/log_targets.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"
#include "support/process/process_tree.h"

namespace hesk::meeting {

namespace {

// Reaping a tree that was just killed; only a process stuck in the kernel takes longer.
constexpr auto kReapBound = std::chrono::seconds(5);

// When `after` reaches or passes the distance left to the largest time, the answer is that largest
// time, which works as no deadline. A time-out of Duration::max() therefore does not wrap round to
// a time in the past.
support::SteadyTime saturating_deadline(support::SteadyTime from, support::Duration after) {
  if (after >= support::SteadyTime::max() - from) return support::SteadyTime::max();
  return from + after;
}

// The watchdog's side of the wait: the waiting thread sets `finished` on every way out.
struct WatchdogState {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

void subprocess_watchdog(std::string label, support::Duration timeout, std::shared_ptr<WatchdogState> state, int pid,
                         support::Clock& clock, support::SteadyTime started) {
  support::Duration margin = std::chrono::duration_cast<support::Duration>(kWatchdogMargin);
  // Compared before adding, for the same reason as in saturating_deadline. A time-out of 60 s
  // gives 62 s here, counted from `started`.
  support::Duration wait = timeout >= support::Duration::max() - margin ? support::Duration::max() : timeout + margin;
  std::unique_lock lock(state->mutex);
  // True means the wait is over and the child is left alone. The predicate also covers a flag set
  // before this thread got here, when the notification had nobody to wake.
  if (clock.wait_until(lock, state->cv, saturating_deadline(started, wait), [&] { return state->finished; })) return;
  lock.unlock();
  support::log::warn(
      kMeetingEngineLog, "[meeting_engine] watchdog killing timed-out subprocess tree (windows)",
      {{"pid", std::to_string(pid)},
       {"label", label},
       {"timeout_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}});
  (void)support::process::signal_process_tree(pid, support::process::TreeSignal::Kill);
}

// Starts the watchdog and, on destruction, tells it the wait is over and joins it.
class Watchdog {
 public:
  Watchdog(support::Duration timeout, int pid, support::Clock& clock, support::SteadyTime started)
      : state_(std::make_shared<WatchdogState>()) {
    try {
      thread_ = support::spawn_thread("subprocess-watchdog", [timeout, pid, &clock, started, state = state_] {
        subprocess_watchdog(std::string(kWhisperCliLabel), timeout, state, pid, clock, started);
      });
    } catch (const support::Panic& refused) {
      // The wait still has its own time-out; it goes on without the second guard.
      support::log::warn(kMeetingEngineLog, "[meeting_engine] subprocess watchdog could not start",
                         {{"error", refused.what()}});
    }
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      // The flag changes under the mutex; otherwise the watchdog could read false, miss the
      // notification and then sleep until its deadline, holding up the join below.
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) (void)thread_.join();
  }

 private:
  std::shared_ptr<WatchdogState> state_;
  support::ThreadHandle thread_;
};

}  // namespace

std::optional<std::string> check_track_cancelled(const std::optional<MeetingJobContext>& context,
                                                 std::string_view label) {
  if (context && job_stop_requested(*context)) return job_cancelled_error(label);
  return std::nullopt;
}

void terminate_subprocess(support::process::Child& child, std::string_view reason, support::Clock& clock) {
  support::log::warn(kMeetingEngineLog, "[meeting_engine] terminating subprocess",
                     {{"pid", std::to_string(child.pid())},
                      {"label", std::string(kWhisperCliLabel)},
                      {"reason", std::string(reason)}});
  (void)child.terminate_tree();
  // Slept in full even if the tree ends at once.
  clock.sleep_for(kTerminateGrace);
  // Forced even when the child itself has gone: a grandchild that ignored the request would
  // otherwise live on. Killing an ended tree is harmless.
  (void)child.kill_tree();
  (void)child.wait_until(saturating_deadline(clock.now(), kReapBound));
}

support::Result<ProcessOutput> run_subprocess_with_timeout(support::process::Child& child, support::Duration timeout,
                                                           const std::optional<MeetingJobContext>& context,
                                                           support::Clock& clock) {
  const support::SteadyTime started = clock.now();
  const support::SteadyTime deadline = saturating_deadline(started, timeout);
  // Lives until the function returns, so each return below stops and joins the watchdog thread,
  // which uses `clock` by reference.
  Watchdog watchdog(timeout, child.pid(), clock, started);
  for (;;) {
    // Tested before the child is polled, so a stopped job reports cancelled even if its child has
    // just ended.
    if (context && job_stop_requested(*context)) {
      terminate_subprocess(child, "cancelled", clock);
      return std::unexpected(job_cancelled_error(kWhisperCliLabel));
    }
    auto ended = child.try_wait();
    if (!ended) return std::unexpected(tool_poll_error(kWhisperCliLabel, ended.error()));
    if (*ended) {
      // Bounded from now and not by `deadline`, so a child that ends just before its time-out
      // still gets the full five seconds to hand over its output.
      auto output = child.output_until(saturating_deadline(clock.now(), kReapBound));
      if (!output) {
        return std::unexpected(tool_collect_error(kWhisperCliLabel, output.error().display()));
      }
      return ProcessOutput{output->status, std::move(output->stdout_bytes), std::move(output->stderr_bytes)};
    }
    // Comes after try_wait, so a child found ended at the deadline still counts as finished, and a
    // time-out of 0 still polls once.
    if (clock.now() >= deadline) {
      terminate_subprocess(child, "timed out", clock);
      // Whole seconds, rounded down: 1500 ms is reported as 1.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return std::unexpected(tool_timed_out_error(kWhisperCliLabel, seconds));
    }
    clock.sleep_for(kSubprocessPollInterval);
  }
}

}  // namespace hesk::meeting
