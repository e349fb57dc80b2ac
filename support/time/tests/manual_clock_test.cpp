/*
 * Moves a ManualClock by hand and checks which timers fire, in what order and at what reading of
 * the clock. Callbacks run on the thread that calls advance() or set(), so the single-threaded
 * cases read plain counters straight after the call. The cases with sleepers or a racing cancel
 * use further threads, and wait until those are registered or the callback has started before
 * going on. A TimerHandle cancels its timer when destroyed or replaced, so a test holds each
 * handle for as long as its timer should stay pending.
 */
#include "support/time/manual_clock.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// Failure guard for real events in these tests; never reached when the code is right.
constexpr auto kGuard = std::chrono::seconds(10);

TEST(ManualClock, TimersFireInDeadlineOrderWhileTimeStepsToEachDeadline) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  struct Fired {
    std::string name;
    SteadyTime seen_now;
  };
  std::vector<Fired> fired;
  // The name is captured by value because the callback runs after record() has returned, when a
  // reference to its parameter would dangle.
  auto record = [&](std::string name) { return [&fired, &clock, name] { fired.push_back({name, clock.now()}); }; };
  // Scheduled out of deadline order, so the firing order cannot simply be the order of these
  // calls. The two timers at 10 s must fall back on it: "first" was added before "tie".
  TimerHandle late = clock.schedule(start + 30s, record("late"));
  TimerHandle first = clock.schedule(start + 10s, record("first"));
  TimerHandle middle = clock.schedule(start + 20s, record("middle"));
  TimerHandle tie = clock.schedule(start + 10s, record("tie"));

  clock.advance(25s);

  struct Expect {
    std::string name;
    Duration at;
  };
  const std::vector<Expect> expected = {{"first", 10s}, {"tie", 10s}, {"middle", 20s}};
  ASSERT_EQ(fired.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fired[i].name, expected[i].name) << "position " << i;
    // Each callback must have read its own deadline, not the 25 s that the advance was heading
    // for.
    EXPECT_EQ(fired[i].seen_now - start, expected[i].at) << expected[i].name;
  }
  EXPECT_EQ(clock.now() - start, 25s);
  EXPECT_EQ(clock.waiter_count(), 1u);  // "late" is still pending
}

TEST(ManualClock, TimerScheduledByACallbackFiresInTheSameAdvanceWhenDue) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  std::vector<std::string> fired;
  // Declared outside the callback: handles local to it would be destroyed when it returned and
  // would cancel the inner timers.
  TimerHandle inner_soon, inner_later;
  TimerHandle outer = clock.schedule(start + 10s, [&] {
    fired.push_back("outer");
    inner_soon = clock.schedule(start + 15s, [&] { fired.push_back("soon"); });
    inner_later = clock.schedule(start + 40s, [&] { fired.push_back("later"); });
  });
  // The outer callback runs at 10 s and adds a timer for 15 s, still within the target of 20 s, so
  // the same call fires it. The one at 40 s waits for the second advance, which reaches exactly 40
  // s.
  clock.advance(20s);
  EXPECT_EQ(fired, (std::vector<std::string>{"outer", "soon"}));
  clock.advance(20s);
  EXPECT_EQ(fired, (std::vector<std::string>{"outer", "soon", "later"}));
}

TEST(ManualClock, PastDeadlineFiresAtTheNextAdvanceNeverInsideSchedule) {
  ManualClock clock;
  int fired = 0;
  TimerHandle timer = clock.schedule(clock.now() - 1s, [&] { ++fired; });
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.waiter_count(), 1u);
  // The target equals now(), and a deadline 1 s in the past is within it, so a zero step is enough
  // to fire the timer.
  clock.advance(0s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClock, SetMovesOnlyForward) {
  struct Case {
    const char* name;
    Duration offset;
    bool accepted;
  };
  const Case cases[] = {
      {"backward", -1s, false},
      {"same instant", 0s, true},
      {"forward", 5s, true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const SteadyTime start = clock.now();
    const WallTime wall_start = clock.wall_now();
    int fired = 0;
    // Due at the start instant, this timer shows whether set() ran the due timers: it fires even
    // when time stays at the same instant, and stays pending when the move is refused.
    TimerHandle timer = clock.schedule(start, [&] { ++fired; });
    EXPECT_EQ(clock.set(start + c.offset), c.accepted) << c.name;
    SteadyTime expect_now = c.accepted ? start + c.offset : start;
    EXPECT_EQ(clock.now(), expect_now) << c.name;
    EXPECT_EQ(clock.wall_now() - wall_start, expect_now - start) << c.name;
    EXPECT_EQ(fired, c.accepted ? 1 : 0) << c.name;
  }
}

TEST(ManualClock, WallTimeAdvancesWithSteadyTimeFromASettableInstant) {
  ManualClock clock;
  EXPECT_EQ(clock.wall_now(), ManualClock::kDefaultWallStart);
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now(), ManualClock::kDefaultWallStart + 90s);
  const WallTime chosen = WallTime(std::chrono::seconds(2000000000));
  clock.set_wall_now(chosen);
  EXPECT_EQ(clock.wall_now(), chosen);
  // Steady time goes on from 90 s while the wall clock continues from the chosen instant. The half
  // second checks that fractions carry over to wall time.
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now(), chosen + 1500ms);
  clock.advance(-5s);  // a negative step does not move time back
  EXPECT_EQ(clock.wall_now(), chosen + 1500ms);
}

TEST(ManualClock, CancelledOrDroppedTimerNeverFires) {
  ManualClock clock;
  int cancelled_fired = 0, dropped_fired = 0, kept_fired = 0;
  TimerHandle cancelled = clock.schedule(clock.now() + 1s, [&] { ++cancelled_fired; });
  {
    // The handle goes out of scope at the closing brace, and its destruction cancels the timer
    // without an explicit cancel().
    TimerHandle dropped = clock.schedule(clock.now() + 1s, [&] { ++dropped_fired; });
  }
  TimerHandle kept = clock.schedule(clock.now() + 1s, [&] { ++kept_fired; });
  cancelled.cancel();
  EXPECT_EQ(clock.waiter_count(), 1u);
  clock.advance(2s);
  EXPECT_EQ(cancelled_fired, 0);
  EXPECT_EQ(dropped_fired, 0);
  EXPECT_EQ(kept_fired, 1);
}

TEST(ManualClock, MoveAssignedHandleCancelsTheTimerItReplaces) {
  ManualClock clock;
  int first = 0, second = 0;
  TimerHandle handle = clock.schedule(clock.now() + 1s, [&] { ++first; });
  // The new timer is scheduled before the assignment cancels the old one. Both are due at 1 s, so
  // the single advance would fire both if the old one survived.
  handle = clock.schedule(clock.now() + 1s, [&] { ++second; });
  clock.advance(1s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ManualClock, CallbackCancellingItsOwnTimerDoesNotDeadlock) {
  ManualClock clock;
  // The callback needs a handle that exists only once schedule() has returned, so both sides share
  // one object that is filled in afterwards. Nothing can fire before advance(), so the assignment
  // needs no lock.
  auto handle = std::make_shared<TimerHandle>();
  int fired = 0;
  *handle = clock.schedule(clock.now() + 1s, [&fired, handle] {
    ++fired;
    handle->cancel();
  });
  clock.advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST(ManualClock, HandleOutlivingTheClockCancelsHarmlessly) {
  TimerHandle handle;
  {
    ManualClock clock;
    handle = clock.schedule(clock.now() + 1s, [] {});
  }
  handle.cancel();
  SUCCEED();  // reaching here without a crash is the behaviour under test
}

// Cancel from another thread while the callback runs: cancel returns only after it has finished.
TEST(ManualClock, CancelRacingAFireWaitsForTheCallbackToFinish) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  // The callback stays in flight until released, and sets the flag as its last step, so a cancel
  // that returned too early could find it still false.
  TimerHandle timer = clock.schedule(clock.now() + 1s, [&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kGuard, [&] { return release; });
    lock.unlock();
    finished = true;
  });
  // Needs its own thread: advance() runs the callback on its caller, which would block the test
  // before it could set the release flag.
  ThreadHandle advancer = spawn_thread("advancer", [&] { clock.advance(1s); });
  {
    std::unique_lock lock(m);
    // Cancelling before the callback has started would merely remove a pending timer and leave
    // nothing to wait for.
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return started; }));
    release = true;
    cv.notify_all();
  }
  // Called after the mutex is released, because the callback must take it again to leave its wait.
  // Cancelling with it held would leave each side waiting for the other until the guard ran out.
  timer.cancel();
  // Checked before the join, so that the cancel, and not the end of the advancing thread, accounts
  // for the flag being set.
  EXPECT_TRUE(finished);
  ASSERT_TRUE(advancer.join().has_value());
}

TEST(ManualClock, CountsEachBlockedSleeperUntilItsDeadlinePasses) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  std::atomic<int> woke{0};
  std::vector<ThreadHandle> sleepers;
  std::vector<SteadyTime> woke_at(3);
  for (int i = 0; i < 3; ++i) {
    sleepers.push_back(spawn_thread("sleeper", [&, i] {
      clock.sleep_until(start + (i + 1) * 10s);
      woke_at[i] = clock.now();
      ++woke;
    }));
  }
  ASSERT_TRUE(clock.wait_for_waiters(3, kGuard));
  EXPECT_EQ(woke, 0);
  // The deadlines are 10, 20 and 30 s. Moving to 15 s passes the first and leaves two; the next
  // step goes to 35 s and passes both.
  clock.advance(15s);
  EXPECT_EQ(clock.waiter_count(), 2u);
  clock.advance(20s);
  EXPECT_EQ(clock.waiter_count(), 0u);
  for (auto& t : sleepers) ASSERT_TRUE(t.join().has_value());
  EXPECT_EQ(woke, 3);
  // The first sleeper, due at 10 s, may read 15 s or 35 s depending on when its thread runs, so an
  // exact match would be wrong.
  for (int i = 0; i < 3; ++i) EXPECT_GE(woke_at[i], start + (i + 1) * 10s) << "sleeper " << i;
}

TEST(ManualClock, SleepWithAPassedDeadlineReturnsWithoutWaiting) {
  ManualClock clock;
  // A deadline equal to now() already counts as passed. If either call blocked, the test would
  // hang, since no other thread moves this clock.
  clock.sleep_until(clock.now());
  clock.sleep_for(-1s);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClock, WaitForWaitersGivesUpAfterItsRealBound) {
  ManualClock clock;
  TimerHandle one = clock.schedule(clock.now() + 1s, [] {});
  // With a bound of zero the answer depends on the timers already pending: one is enough for the
  // first call and too few for the second.
  EXPECT_TRUE(clock.wait_for_waiters(1, 0ms));
  EXPECT_FALSE(clock.wait_for_waiters(2, 0ms));
}

}  // namespace
}  // namespace support
