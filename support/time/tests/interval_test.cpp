/*
 * Checks the tick schedule of an Interval on a ManualClock, so a tick comes due when the test
 * moves time. Where a tick is expected to block, it runs on a consumer thread: the test waits
 * until one waiter is registered, then advances the clock or sets the stop flag, and joins the
 * thread before reading what it wrote. The overdue case moves the clock before any tick is taken,
 * and the last case checks that the constructor panics on a bad period.
 */
#include "support/time/interval.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kIntervalGuard = std::chrono::seconds(10);

TEST(Interval, FirstTickIsAtTheStartAndLaterOnesWaitForTheirTime) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  Interval interval = Interval::starting_now(clock, 10s);
  // Safe to call on the test's thread because the start is already reached and the tick does not
  // wait. It moves the next tick to start + 10 s, which is why the second call needs a thread of
  // its own.
  EXPECT_EQ(interval.tick(), start);
  EXPECT_EQ(clock.waiter_count(), 0u);

  SteadyTime second{};
  ThreadHandle consumer = spawn_thread("consumer", [&] { second = interval.tick(); });
  ASSERT_TRUE(clock.wait_for_waiters(1, kIntervalGuard));
  clock.advance(9s);
  EXPECT_EQ(clock.waiter_count(), 1u) << "ticked before its time";
  clock.advance(1s);
  ASSERT_TRUE(consumer.join().has_value());
  EXPECT_EQ(second, start + 10s);
}

TEST(Interval, ConsumerThatFellBehindGetsTheMissedTicksInABurst) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  Interval interval(clock, start + 10s, 10s);
  clock.advance(35s);  // ticks at 10, 20 and 30 s are all overdue

  // Run on another thread so a tick that waits shows up as a failure, not a hang.
  std::promise<std::vector<SteadyTime>> burst;
  auto got = burst.get_future();
  ThreadHandle consumer = spawn_thread("consumer", [&] {
    std::vector<SteadyTime> ticks;
    // Three ticks and no more: the fourth is due at 40 s and would block with the clock at 35 s.
    for (int i = 0; i < 3; ++i) ticks.push_back(interval.tick());
    burst.set_value(ticks);
  });
  bool done = got.wait_for(kIntervalGuard) == std::future_status::ready;
  if (!done) clock.advance(1h);  // free the consumer so the thread can be joined
  ASSERT_TRUE(consumer.join().has_value());
  ASSERT_TRUE(done) << "an overdue tick waited";
  // Each tick returns the time it was due, not the current time, which is start + 35 s for all
  // three.
  EXPECT_EQ(got.get(), (std::vector<SteadyTime>{start + 10s, start + 20s, start + 30s}));
  // The schedule keeps its phase instead of restarting from the late consumer's time.
  EXPECT_EQ(interval.next_tick(), start + 40s);
}

TEST(Interval, TickUnlessReturnsFalseWhenStoppedAndKeepsTheTickDue) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  Interval interval(clock, start + 10s, 10s);
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  // Starts as true, the opposite of the expected result, so the check below fails unless
  // tick_unless() really returned false.
  bool ticked = true;
  ThreadHandle consumer = spawn_thread("consumer", [&] {
    std::unique_lock lock(m);
    ticked = interval.tick_unless(lock, cv, [&] { return stop; });
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, kIntervalGuard));
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  ASSERT_TRUE(consumer.join().has_value());
  EXPECT_FALSE(ticked);
  // A stopped wait leaves the schedule untouched, so the tick at 10 s can still be taken by a
  // later call.
  EXPECT_EQ(interval.next_tick(), start + 10s);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(Interval, TickUnlessTicksWhenTheTimeComes) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  Interval interval(clock, start + 10s, 10s);
  std::mutex m;
  std::condition_variable cv;
  bool ticked = false;
  ThreadHandle consumer = spawn_thread("consumer", [&] {
    std::unique_lock lock(m);
    ticked = interval.tick_unless(lock, cv, [] { return false; });
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, kIntervalGuard));
  clock.advance(10s);
  ASSERT_TRUE(consumer.join().has_value());
  EXPECT_TRUE(ticked);
  // A true result consumes the tick: the schedule moves on one period, from 10 s to 20 s.
  EXPECT_EQ(interval.next_tick(), start + 20s);
}

TEST(Interval, RefusesAPeriodThatIsNotPositive) {
  const Duration periods[] = {0s, -1s};
  // The empty hook receives the reports of the expected panics. A failed EXPECT_THROW does not end
  // the test, so the reset after the loop is still reached and later tests do not inherit this
  // hook.
  set_panic_hook([](const PanicInfo&) {});
  for (Duration p : periods) {
    ManualClock clock;
    EXPECT_THROW(Interval(clock, clock.now(), p), Panic) << p.count();
  }
  reset_panic_hook_for_tests();
}

}  // namespace
}  // namespace support
