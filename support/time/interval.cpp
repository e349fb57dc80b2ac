#include "support/time/interval.h"

#include "support/base/panic.h"

namespace support {

Interval::Interval(Clock& clock, SteadyTime start, Duration period) : clock_(&clock), next_(start), period_(period) {
  if (period <= Duration::zero()) panic("an interval's period must be positive");
}

SteadyTime Interval::tick() {
  clock_->sleep_until(next_);
  SteadyTime due = next_;
  next_ += period_;
  return due;
}

bool Interval::tick_unless(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           const std::function<bool()>& stop) {
  // A stop already requested wins over a tick already due, so a stopping loop ends at once.
  if (stop()) return false;
  if (clock_->wait_until(lock, cv, next_, stop)) return false;
  next_ += period_;
  return true;
}

}  // namespace support
