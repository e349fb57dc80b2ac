// Condition waits and deadlines, run on the manual clock (whose waits are the generic forms built
// on schedule()).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"
#include "support/time/clock.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// Real time, not manual-clock time: a waiter that fails to register fails the assertion after this
// bound instead of hanging the test.
constexpr auto kWaitGuard = std::chrono::seconds(10);

// Filled in by the waiter thread and read by the test after join(), which is what makes the
// unlocked reads sound.
struct Waited {
  bool result = false;
  SteadyTime returned_at;
};

TEST(ClockWait, EndsOnThePredicateOrOnTheDeadline) {
  struct Case {
    const char* name;
    bool make_true;  // the test makes the predicate true instead of advancing
    bool expect;
    Duration expect_at;  // clock time when the wait returned, from the start
  };
  const Case cases[] = {
      {"predicate comes true first", true, true, 0s},
      {"deadline passes first", false, false, 30s},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const SteadyTime start = clock.now();
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Waited waited;
    ThreadHandle waiter = spawn_thread("waiter", [&] {
      std::unique_lock lock(m);
      waited.result = clock.wait_until(lock, cv, start + 30s, [&] { return ready; });
      waited.returned_at = clock.now();
      EXPECT_TRUE(lock.owns_lock()) << c.name;
    });
    // The waiter must be registered before the test acts. If time moved first, the wait could find
    // its deadline passed, or not be counted yet when the check after 29 s expects one waiter.
    ASSERT_TRUE(clock.wait_for_waiters(1, kWaitGuard)) << c.name;
    if (c.make_true) {
      {
        // The flag changes under the waiter's mutex, so the waiter either sees it when it tests
        // the predicate or is already blocked when the notify comes. Without the lock the wakeup
        // could fall between the two and be lost.
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_all();
    } else {
      // One second short of the 30 s deadline the timer must still be pending. The next step lands
      // exactly on the deadline, which counts as due.
      clock.advance(29s);
      EXPECT_EQ(clock.waiter_count(), 1u) << c.name << ": woke before the deadline";
      clock.advance(1s);
    }
    ASSERT_TRUE(waiter.join().has_value()) << c.name;
    EXPECT_EQ(waited.result, c.expect) << c.name;
    EXPECT_EQ(waited.returned_at - start, c.expect_at) << c.name;
    // When the predicate ends the wait, the clock still reads the start and the timer is 30 s from
    // firing, so a count of zero means the wait itself removed it.
    EXPECT_EQ(clock.waiter_count(), 0u) << c.name << ": the wait left its timer behind";
  }
}

TEST(ClockWait, ReturnsAtOnceWhenPredicateHoldsOrDeadlinePassed) {
  struct Case {
    const char* name;
    bool predicate;
    Duration deadline_offset;
  };
  const Case cases[] = {
      {"predicate holds, future deadline", true, 10s},
      {"predicate holds, passed deadline", true, -10s},
      {"predicate false, passed deadline", false, -10s},
      {"predicate false, deadline is now", false, 0s},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // This runs on the test's own thread with nobody to advance the clock, so a wait that blocked
    // would hang. The result follows the predicate, not the deadline: a true predicate gives true
    // even 10 s late.
    bool result = clock.wait_until(lock, cv, clock.now() + c.deadline_offset, [&] { return c.predicate; });
    EXPECT_EQ(result, c.predicate) << c.name;
    EXPECT_TRUE(lock.owns_lock()) << c.name;
    EXPECT_EQ(clock.waiter_count(), 0u) << c.name;
  }
}

// Many waiters with staggered deadlines: each must wake at its own deadline, none earlier or later,
// whatever the interleaving of their registration and the advances.
TEST(ClockWait, EveryWaiterWakesExactlyWhenItsDeadlinePasses) {
  constexpr int kWaiters = 8;
  ManualClock clock;
  const SteadyTime start = clock.now();
  std::mutex m;
  std::condition_variable cv;
  // Sized up front so that each thread writes its own slot and the vector never reallocates under
  // them. An empty slot means that waiter did not return from its wait.
  std::vector<std::optional<SteadyTime>> woke(kWaiters);
  std::vector<ThreadHandle> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(spawn_thread("waiter", [&, i] {
      std::unique_lock lock(m);
      // The predicate stays false, so the deadline alone can end the wait: 1 s for waiter 0, up to
      // 8 s for waiter 7.
      bool r = clock.wait_until(lock, cv, start + (i + 1) * 1s, [] { return false; });
      EXPECT_FALSE(r);
      woke[i] = clock.now();
    }));
  }
  ASSERT_TRUE(clock.wait_for_waiters(kWaiters, kWaitGuard));
  for (int step = 1; step <= kWaiters; ++step) {
    clock.advance(1s);
    // Step 3 has passed the deadlines at 1, 2 and 3 s, leaving 8 - 3 = 5. Pending timers are
    // counted, not threads, so the check need not wait for the woken threads to run.
    EXPECT_EQ(clock.waiter_count(), static_cast<std::size_t>(kWaiters - step)) << "step " << step;
  }
  for (auto& t : threads) ASSERT_TRUE(t.join().has_value());
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(woke[i].has_value()) << "waiter " << i;
    // A lower bound only: a woken thread reads the clock when it gets to run, and the loop above
    // may have advanced further by then.
    EXPECT_GE(*woke[i], start + (i + 1) * 1s) << "waiter " << i;
  }
}

TEST(Deadline, ExpiresAndCountsDownOnItsClock) {
  struct Case {
    const char* name;
    Duration advance;
    bool expired;
    Duration remaining;
  };
  const Case cases[] = {
      {"fresh", 0s, false, 10s},
      {"part way", 4s, false, 6s},
      {"exactly at", 10s, true, 0s},
      {"long past", 25s, true, 0s},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    // The deadline is fixed at start + 10 s before time moves. An advance of 4 s leaves 6 s, and
    // one of 25 s leaves zero, not -15 s.
    Deadline deadline = Deadline::after(clock, 10s);
    clock.advance(c.advance);
    EXPECT_EQ(deadline.expired(), c.expired) << c.name;
    EXPECT_EQ(deadline.remaining(), c.remaining) << c.name;
  }
}

}  // namespace
}  // namespace support
