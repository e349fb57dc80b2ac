#pragma once
// Time elapsed on a clock since a start point.

#include "support/time/clock.h"

namespace support {

class Stopwatch {
 public:
  explicit Stopwatch(const Clock& clock) : clock_(&clock), start_(clock.now()) {}

  Duration elapsed() const { return clock_->now() - start_; }
  // Returns the time elapsed so far and starts again from now.
  Duration restart() {
    SteadyTime now = clock_->now();
    Duration taken = now - start_;
    start_ = now;
    return taken;
  }
  SteadyTime started_at() const { return start_; }

 private:
  const Clock* clock_;
  SteadyTime start_;
};

}  // namespace support
