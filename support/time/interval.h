#pragma once
// Periodic ticks on a clock, at start + k·period for k = 0, 1, 2, ... A consumer that falls behind
// gets every missed tick, one after another without waiting, then the schedule goes on as before
// (ticks never drift by the consumer's lateness).

#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/time/clock.h"

namespace support {

class Interval {
 public:
  // Panics when `period` is not positive.
  Interval(Clock& clock, SteadyTime start, Duration period);
  // The first tick is at once.
  static Interval starting_now(Clock& clock, Duration period) { return Interval(clock, clock.now(), period); }

  // Blocks until the next tick is due and returns the time it was due at.
  SteadyTime tick();

  // Waits (with `lock` held on entry and exit) until the next tick is due or `stop()` holds;
  // whoever makes `stop()` true must notify `cv`. Returns true for a tick (and consumes it),
  // false when stopped first (the tick stays due).
  bool tick_unless(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& stop);

  SteadyTime next_tick() const { return next_; }
  Duration period() const { return period_; }
  // Starts the schedule again from now: the next tick is now.
  void reset() { next_ = clock_->now(); }

 private:
  Clock* clock_;
  SteadyTime next_;
  Duration period_;
};

}  // namespace support
