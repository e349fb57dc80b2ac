#pragma once
// A clock that only moves when a test moves it.
//
// What `waiter_count()` counts: every pending timer, that is each schedule() not yet fired or
// cancelled, plus each thread blocked in sleep_until() or wait_until() on this clock (such a thread
// holds exactly one timer while it is blocked, so it counts once). A wait whose deadline has
// already passed returns at once and never counts.
//
// Timers fire on the thread that calls advance() or set(), in deadline order (equal deadlines in
// the order they were scheduled); while a timer fires, now() reads its deadline. A timer whose
// deadline is already reached when it is scheduled fires at the next advance(), and advance(0)
// is allowed for exactly that. Do not advance while holding a mutex that a waiter on this clock
// uses: waking the waiter takes that mutex.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "support/time/clock.h"

namespace support {

namespace detail {
class TimerQueue;
}

class ManualClock final : public Clock {
 public:
  // An arbitrary steady origin well away from zero, and a fixed wall time (2024-01-01T00:00:00Z),
  // so results never depend on when the test runs.
  static constexpr SteadyTime kDefaultStart = SteadyTime(std::chrono::hours(1000));
  static constexpr WallTime kDefaultWallStart = WallTime(std::chrono::seconds(1704067200));

  explicit ManualClock(SteadyTime start = kDefaultStart, WallTime wall_start = kDefaultWallStart);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const override;
  // Moves with steady time: the wall time of the current instant plus the steady time since.
  WallTime wall_now() const override;
  TimerHandle schedule(SteadyTime deadline, std::function<void()> fire) override;

  // Moves time forward by `d` (negative counts as zero), firing every timer that falls due.
  void advance(Duration d);
  // Moves time forward to `t`, firing every timer that falls due. Returns false and changes
  // nothing when `t` is before now(): this clock never goes back.
  bool set(SteadyTime t);
  // Makes the current instant read `wall` on the wall clock.
  void set_wall_now(WallTime wall);

  // See the top of this file for what counts.
  std::size_t waiter_count() const;
  // Blocks this (the test's) thread in real time, at most `real_bound`, until waiter_count()
  // is at least `n`. Returns whether it got there.
  bool wait_for_waiters(std::size_t n, std::chrono::steady_clock::duration real_bound) const;

 private:
  void run_due(SteadyTime target);

  mutable std::mutex mutex_;
  SteadyTime now_;
  WallTime wall_at_now_;  // wall time that `now_` reads
  std::shared_ptr<detail::TimerQueue> timers_;
};

}  // namespace support
