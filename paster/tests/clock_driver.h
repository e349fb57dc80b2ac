#pragma once
// Runs code that sleeps on a ManualClock: the body runs on its own thread while the test thread
// moves the clock one millisecond at a time whenever `parked` threads wait on it, so the body
// sees time pass exactly as its sleeps and deadlines say.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::paster::testing {

template <class F>
auto run_on_clock(support::ManualClock& clock, F&& body, std::size_t parked = 1) {
  using namespace std::chrono_literals;
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::atomic<bool> done{false};
  auto thread = support::spawn_thread("clock-body", [&] {
    result.emplace(body());
    done = true;
  });
  // Failure guard only: a body that never finishes is pushed through so the test can report it.
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "the body did not finish; forcing the clock on";
      clock.advance(1h);
      continue;
    }
    if (clock.wait_for_waiters(parked, 2ms) && !done.load()) clock.advance(1ms);
  }
  (void)thread.join();
  return std::move(*result);
}

}  // namespace hesk::paster::testing
