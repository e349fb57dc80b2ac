#include "support/sync/condition.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/base/testing/panic_capture.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// Failure guard for real waits on other threads; never reached when the code works.
constexpr auto kWaiterGuard = std::chrono::seconds(30);

TEST(Condition, WaiterSeesTheChangeAndHoldsTheLockAgain) {
  Mutex<std::vector<int>> data;
  Condition changed;
  std::atomic<bool> woke{false};
  ManualClock clock;
  ThreadHandle waiter = spawn_thread("cond-waiter", [&] {
    auto guard = data.lock();
    changed.wait(guard, [](const std::vector<int>& v) { return !v.empty(); });
    // Still under the lock: the producer's second push cannot have happened yet.
    EXPECT_EQ(guard->size(), 1U);
    guard->push_back(2);
    woke = true;
  });
  // The waiter lets the lock go while it sleeps, or this would block until the guard fires.
  {
    auto guard = data.lock();
    guard->push_back(1);
  }
  changed.notify_all();
  ASSERT_TRUE(waiter.join().has_value());
  EXPECT_TRUE(woke);
  EXPECT_EQ(*data.lock(), (std::vector<int>{1, 2}));
}

TEST(Condition, DeadlineOnTheClockEndsTheWait) {
  Mutex<int> data(0);
  Condition changed;
  ManualClock clock;
  std::atomic<int> answer{-1};
  ThreadHandle waiter = spawn_thread("cond-waiter", [&] {
    auto guard = data.lock();
    answer = changed.wait_until(guard, clock, clock.now() + 5s, [](int v) { return v > 0; }) ? 1 : 0;
    // Back under the lock after the time-out.
    *guard = -7;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, kWaiterGuard));
  // A notify with the predicate still false does not end the wait.
  changed.notify_all();
  clock.advance(4s);
  EXPECT_EQ(answer.load(), -1);
  clock.advance(1s);
  ASSERT_TRUE(waiter.join().has_value());
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(*data.lock(), -7);
}

TEST(Condition, ReadyBeforeTheDeadlineAnswersTrueWithoutWaiting) {
  Mutex<int> data(3);
  Condition changed;
  ManualClock clock;
  auto guard = data.lock();
  EXPECT_TRUE(changed.wait_until(guard, clock, clock.now(), [](int v) { return v == 3; }));
  EXPECT_FALSE(changed.wait_until(guard, clock, clock.now(), [](int v) { return v == 4; }));
}

TEST(Condition, WorksOverAPoisonedLock) {
  testing::ScopedPanicCapture quiet;
  Mutex<int> data(0);
  try {
    auto guard = data.lock();
    panic("half way");
  } catch (const Panic&) {
  }
  Condition changed;
  ThreadHandle waiter = spawn_thread("cond-waiter", [&] {
    auto guard = data.lock();
    EXPECT_TRUE(guard.poisoned());
    changed.wait(guard, [](int v) { return v == 1; });
  });
  {
    auto guard = data.lock();
    *guard = 1;
  }
  changed.notify_one();
  ASSERT_TRUE(waiter.join().has_value());
}

}  // namespace
}  // namespace support
