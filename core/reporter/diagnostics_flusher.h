#pragma once
// The one background thread that uploads the diagnostics queue. It sleeps until woken (at
// start-up and after every reported event), runs one pass, and pauses after a pass that found
// no endpoint or failed. Every wait is on the injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "support/base/spawn_thread.h"
#include "support/time/clock.h"

namespace hesk::core {

// Bound on each wait for a wake-up; waking without a request does nothing.
inline constexpr std::chrono::seconds kFlusherWakeWait{45};
// Pause when no endpoint is usable, before waiting for the next wake-up.
inline constexpr std::chrono::seconds kFlusherNoEndpointPause{45};
// Pause after a failed pass; wake-ups meanwhile are served after it.
inline constexpr std::chrono::seconds kFlusherFailurePause{120};

enum class PassOutcome { Done, NoEndpoint, Failed };

enum class FlusherActivity { NotStarted, Waiting, Working, PausedNoEndpoint, PausedAfterFailure, Stopped };

struct FlusherStatus {
  FlusherActivity activity = FlusherActivity::NotStarted;
  std::uint64_t passes = 0;  // passes finished so far
};

class DiagnosticsFlusher {
 public:
  using Pass = std::function<PassOutcome()>;

  DiagnosticsFlusher(std::shared_ptr<support::Clock> clock, Pass pass);
  // Stops and joins the thread. The process-wide reporter is never destroyed, so this runs only
  // for reporters that tests make.
  ~DiagnosticsFlusher();
  DiagnosticsFlusher(const DiagnosticsFlusher&) = delete;
  DiagnosticsFlusher& operator=(const DiagnosticsFlusher&) = delete;

  // Starts the thread on the first call; later calls do nothing. True on the call that started it.
  bool start();
  bool started() const { return started_.load(); }
  // Asks for a pass. Before start() this does nothing.
  void notify();
  // Ends the thread after its current step; waits and pauses end at once. The pass itself must
  // return promptly once stopping (the reporter cancels its request).
  void stop();

  FlusherStatus status() const;
  // Waits in real time, at most `real_bound`, until `done(status())` holds: a test's guard.
  bool wait_for(const std::function<bool(const FlusherStatus&)>& done, std::chrono::milliseconds real_bound) const;

 private:
  void run();
  void set_activity_locked(FlusherActivity activity);
  // Waits on the clock for `pause`; only stop() ends it early. Lock held on entry and exit.
  void pause_locked(std::unique_lock<std::mutex>& lock, support::Duration pause);

  std::shared_ptr<support::Clock> clock_;
  Pass pass_;
  std::atomic<bool> started_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;                    // pending or stopping changed
  mutable std::condition_variable status_changed_;  // for wait_for
  bool pending_ = false;
  bool stopping_ = false;
  FlusherStatus status_;
  support::ThreadHandle thread_;
};

}  // namespace hesk::core
