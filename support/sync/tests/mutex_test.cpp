/*
 * Tests when a Mutex becomes poisoned, what each way of locking does afterwards, and how plain,
 * moved, tried and clock-bounded locking behave. Poison is produced by letting an exception unwind
 * a live guard; the tests then look at the flag, the data left behind and the log. The bounded
 * waits run on a ManualClock, so a test first waits until the other thread is registered on the
 * clock and then moves time or releases the lock.
 */
#include "support/sync/mutex.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using log::Level;

// Failure guard for real waits on other threads; never reached when the code works.
constexpr auto kRealEventGuard = std::chrono::seconds(30);

// Leaves a visible trace, the appended 1, before it panics. The guard lives inside the try block,
// so it is destroyed by the unwinding and the lock is free again, though poisoned, when this
// returns.
void panic_while_holding(Mutex<std::vector<int>>& mutex) {
  try {
    auto guard = mutex.lock();
    guard->push_back(1);
    panic("half way through");
  } catch (const Panic&) {
  }
}

TEST(PoisonMutex, PanicWhileHeldPoisonsForGood) {
  testing::ScopedPanicCapture quiet;
  Mutex<std::vector<int>> mutex;
  EXPECT_FALSE(mutex.is_poisoned());
  panic_while_holding(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
  // Two rounds, because the first guard is released normally: a clean release must not clear the
  // poison.
  for (int round = 0; round < 2; ++round) {
    auto guard = mutex.lock();
    EXPECT_TRUE(guard.poisoned()) << round;
    // The data is as the panicking holder left it.
    EXPECT_EQ(*guard, std::vector<int>{1}) << round;
  }
  EXPECT_TRUE(mutex.is_poisoned());
}

// Takes and drops a guard of its own inside the destructor, so when unwinding destroys this object
// both steps happen while an exception is already in flight.
struct LocksInDestructor {
  Mutex<int>* mutex;
  ~LocksInDestructor() { *mutex->lock() += 1; }
};

TEST(PoisonMutex, OnlyAGuardUnwoundByTheExceptionPoisons) {
  struct Case {
    const char* name;
    std::function<void(Mutex<int>&)> use;
    bool poisoned;
  };
  const Case cases[] = {
      {"plain release", [](Mutex<int>& m) { *m.lock() = 2; }, false},
      {"exception caught inside the guard's scope",
       [](Mutex<int>& m) {
         // The guard is declared outside the try block, so the exception is handled before the
         // guard's scope ends and nothing unwinds past it.
         auto guard = m.lock();
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"guard made and released during unwinding",
       [](Mutex<int>& m) {
         try {
           // The unwinding runs the destructor, but its guard is made after the throw and ends
           // normally. Merely asking whether an exception is in flight at release would wrongly
           // poison here.
           LocksInDestructor locker{&m};
           throw std::runtime_error("unwind");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"guard unwound by a foreign exception",
       [](Mutex<int>& m) {
         try {
           auto guard = m.lock();
           throw std::runtime_error("escapes");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"guard unwound while another exception is already in flight",
       [](Mutex<int>& m) {
         // The reverse of the case above: one exception is in flight when the guard is made and
         // two when it is released. The nested one unwinds the guard, so the lock must be poisoned
         // even though an exception was there from the start. It is caught inside the destructor,
         // since letting it escape during unwinding would terminate the program.
         struct Inner {
           Mutex<int>* m;
           ~Inner() {
             try {
               auto guard = m->lock();
               throw std::runtime_error("nested");
             } catch (const std::runtime_error&) {
             }
           }
         };
         try {
           Inner inner{&m};
           throw std::runtime_error("outer");
         } catch (const std::runtime_error&) {
         }
       },
       true},
  };
  for (const auto& c : cases) {
    Mutex<int> mutex(0);
    c.use(mutex);
    EXPECT_EQ(mutex.is_poisoned(), c.poisoned) << c.name;
    // The flag handed to a new guard must agree with is_poisoned().
    EXPECT_EQ(mutex.lock().poisoned(), c.poisoned) << c.name;
  }
}

TEST(PoisonMutex, PanicInSpawnedThreadEndsItAndPoisonsTheLock) {
  testing::ScopedPanicCapture capture;
  Mutex<int> mutex(5);
  auto joined = spawn_thread("poisoner", [&] {
                  auto guard = mutex.lock();
                  *guard = 6;
                  panic("worker died holding the lock");
                }).join();
  // The panic does not leave the spawned thread; join() hands it back as an error with the
  // payload.
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().info.payload, "worker died holding the lock");
  EXPECT_EQ(capture.count(), 1u);
  auto guard = mutex.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 6);
}

TEST(PoisonMutex, LockRecoverLogsOnceAndGivesTheData) {
  testing::ScopedPanicCapture quiet;
  log::testing::ScopedRecordingLogger logs;
  Mutex<std::vector<int>> mutex;
  *mutex.lock_recover("[app] state lock poisoned") = {7};
  EXPECT_EQ(logs.sink().events().size(), 0u);  // not poisoned: nothing logged

  // The vector already holds 7 and the panicking holder appends 1, hence {7, 1} in each round.
  panic_while_holding(mutex);
  for (int round = 0; round < 3; ++round) {
    auto guard = mutex.lock_recover("[app] state lock poisoned");
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, (std::vector<int>{7, 1}));
  }
  auto events = logs.sink().events();
  // Three recoveries but one event: the first sets the lock's recovery flag and the other two find
  // it set.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "[app] state lock poisoned");
  EXPECT_EQ(events[0].target, "support::sync");

  // Each lock logs its own first recovery.
  Mutex<std::vector<int>> other;
  panic_while_holding(other);
  (void)other.lock_recover("[other] lock poisoned", "hesk_desktop::shell");
  events = logs.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "[other] lock poisoned");
  EXPECT_EQ(events[1].target, "hesk_desktop::shell");
}

TEST(PoisonMutex, LockOrErrorFailsWithTheGivenTextAndLetsGo) {
  testing::ScopedPanicCapture quiet;
  Mutex<std::vector<int>> mutex;
  {
    // The result owns the guard, so this scope has to close before panic_while_holding locks again
    // on the same thread, or that call would block forever.
    auto fine = mutex.lock_or_error("meeting engine lock poisoned");
    ASSERT_TRUE(fine.has_value());
    (*fine)->push_back(3);
  }
  panic_while_holding(mutex);
  auto failed = mutex.lock_or_error("meeting engine lock poisoned");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "meeting engine lock poisoned");
  // The failed result is still in scope but carries the text, not a guard, so the lock can be
  // taken.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(PoisonMutex, TryLockFailsOnlyWhileHeld) {
  Mutex<int> mutex(1);
  {
    auto held = mutex.lock();
    // Trying again on the owning thread is allowed here: the state is a flag behind an internal
    // mutex, so the call simply answers no.
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 1);
  EXPECT_FALSE(guard->poisoned());
}

TEST(PoisonMutex, MovedGuardReleasesOnce) {
  Mutex<int> mutex(0);
  {
    auto first = mutex.lock();
    // Ownership moves with the guard. Both objects are destroyed at the end of the scope, but the
    // lock stays held until then by the second one.
    MutexGuard<int> second = std::move(first);
    *second = 4;
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 4);
}

// Reading and writing back are separate steps, so two threads inside at once could lose an
// increment. With 4 threads of 2000 rounds the total must be 8000.
TEST(PoisonMutex, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Mutex<long> counter(0);
  std::vector<ThreadHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(spawn_thread("adder", [&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.lock();
        long seen = *guard;
        *guard = seen + 1;
      }
    }));
  }
  for (auto& t : threads) ASSERT_TRUE(t.join().has_value());
  EXPECT_EQ(*counter.lock(), kThreads * kRounds);
}

TEST(PoisonMutex, BoundedWaitOnTheClockGivesUpAtTheDeadline) {
  ManualClock clock;
  Mutex<int> mutex(0);
  auto held = mutex.lock();
  bool got = true;
  auto waiter = spawn_thread("waiter", [&] { got = mutex.try_lock_until(clock, clock.now() + 100ms).has_value(); });
  // The waiter computes its deadline from clock.now() on its own thread. Advancing before it is
  // registered would shift that deadline: moving 99ms first would put it at 199ms, and the later
  // 1ms would not end the wait.
  ASSERT_TRUE(clock.wait_for_waiters(1, kRealEventGuard));
  clock.advance(99ms);
  EXPECT_EQ(clock.waiter_count(), 1u);  // still waiting before the deadline
  clock.advance(1ms);
  ASSERT_TRUE(waiter.join().has_value());
  // A plain bool is enough, because join() orders the waiter's write before this read.
  EXPECT_FALSE(got);
}

TEST(PoisonMutex, BoundedWaitTakesTheLockWhenReleasedInTime) {
  ManualClock clock;
  Mutex<int> mutex(0);
  // Held in an optional so that the test can release the lock in mid-scope with reset().
  std::optional<MutexGuard<int>> held = mutex.lock();
  int seen = -1;
  auto waiter = spawn_thread("waiter", [&] {
    auto guard = mutex.try_lock_until(clock, clock.now() + 100ms);
    if (guard) seen = **guard;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, kRealEventGuard));
  **held = 9;
  // The clock is never advanced, so the waiter can get the lock only through the wake-up sent by
  // this release.
  held.reset();
  ASSERT_TRUE(waiter.join().has_value());
  EXPECT_EQ(seen, 9);
}

TEST(PoisonMutex, BoundedWaitWithPastDeadlineOnlyTries) {
  ManualClock clock;
  Mutex<int> mutex(0);
  // The predicate is tested before the deadline, so a free lock is taken even with no time left.
  // The temporary guard is gone at the end of the statement, which lets the next lock() succeed.
  EXPECT_TRUE(mutex.try_lock_until(clock, clock.now()).has_value());
  auto held = mutex.lock();
  EXPECT_FALSE(mutex.try_lock_until(clock, clock.now() - 1ms).has_value());
}

}  // namespace
}  // namespace support
