#pragma once
// For tests whose code under test waits on a ManualClock from another thread: moves the clock
// on whenever that thread waits on it, until the test's condition holds.

#include <chrono>
#include <functional>

#include "support/time/manual_clock.h"

namespace hesk::backend_client::testing {

// Advances `clock` by `step` each time something waits on it, at most `max_steps` times, until
// `done()` holds. The limit keeps the clock from racing past a wait that a real event (a child
// ending) is about to finish. Gives up (false) after `real_bound` of real time, a guard
// against a hang.
inline bool pump_clock(support::ManualClock& clock, support::Duration step, std::size_t max_steps,
                       const std::function<bool()>& done,
                       std::chrono::steady_clock::duration real_bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + real_bound;
  std::size_t steps = 0;
  while (!done() && steps < max_steps) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(5)) && !done()) {
      clock.advance(step);
      ++steps;
    }
  }
  return true;
}

}  // namespace hesk::backend_client::testing
