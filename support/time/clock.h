#pragma once
// The injectable clock. Every time-out in the program is a deadline on a Clock, so tests can
// drive time by hand (ManualClock) and never sleep.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace support {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A scheduled callback. Destroying or cancelling it guarantees the callback is not running and
// will never run afterwards (cancel waits for a callback already in flight on another thread).
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }

 private:
  std::function<void()> cancel_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;

  // Runs `fire` once when `deadline` has passed: on the clock's timer thread (real clock) or on
  // the thread that advances a ManualClock. `fire` must be short: set a flag, notify, wake a poll.
  // A deadline already in the past fires promptly (never inline in schedule()).
  virtual TimerHandle schedule(SteadyTime deadline, std::function<void()> fire) = 0;

  // Blocks the calling thread until `deadline`.
  virtual void sleep_until(SteadyTime deadline);
  void sleep_for(Duration d) { sleep_until(now() + d); }

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds or `deadline` passes.
  // Returns the final value of `pred()`. Whoever changes the predicate must notify `cv`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                          const std::function<bool()>& pred);
};

// The process's real clock (steady and system time, one timer thread started on first use).
std::shared_ptr<Clock> real_clock();

// A point in time on a given clock.
class Deadline {
 public:
  Deadline(const Clock& clock, SteadyTime at) : clock_(&clock), at_(at) {}
  static Deadline after(const Clock& clock, Duration d) { return Deadline(clock, clock.now() + d); }

  SteadyTime at() const { return at_; }
  bool expired() const { return clock_->now() >= at_; }
  // Zero once expired.
  Duration remaining() const {
    auto left = at_ - clock_->now();
    return left > Duration::zero() ? left : Duration::zero();
  }

 private:
  const Clock* clock_;
  SteadyTime at_;
};

}  // namespace support
