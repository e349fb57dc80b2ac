#include "support/time/manual_clock.h"

#include <algorithm>

#include "support/time/detail/timer_queue.h"

namespace support {

ManualClock::ManualClock(SteadyTime start, WallTime wall_start)
    : now_(start), wall_at_now_(wall_start), timers_(std::make_shared<detail::TimerQueue>()) {}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_at_now_;
}

TimerHandle ManualClock::schedule(SteadyTime deadline, std::function<void()> fire) {
  return timers_->add(deadline, std::move(fire));
}

void ManualClock::advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + std::max(d, Duration::zero());
  }
  run_due(target);
}

bool ManualClock::set(SteadyTime t) {
  {
    std::lock_guard lock(mutex_);
    if (t < now_) return false;
  }
  run_due(t);
  return true;
}

void ManualClock::set_wall_now(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_at_now_ = wall;
}

std::size_t ManualClock::waiter_count() const { return timers_->pending(); }

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::steady_clock::duration real_bound) const {
  return timers_->wait_for_pending(n, real_bound);
}

void ManualClock::run_due(SteadyTime target) {
  auto move_to = [this](SteadyTime t) {
    std::lock_guard lock(mutex_);
    // Another thread advancing at the same time may already be further on.
    if (t > now_) {
      wall_at_now_ += std::chrono::duration_cast<WallTime::duration>(t - now_);
      now_ = t;
    }
  };
  // Timers scheduled by a callback for a deadline up to `target` fire in this same call.
  while (timers_->fire_next_due(target, move_to)) {
  }
  move_to(target);
  // A timer set while the time moved, for a deadline this call has passed, fires in it too.
  while (timers_->fire_next_due(target, move_to)) {
  }
}

}  // namespace support
