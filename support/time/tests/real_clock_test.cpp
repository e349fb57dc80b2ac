// The real clock's timer thread. Only deadlines already reached or far away are used, so nothing
// here waits for time to pass; the bounded waits guard real events.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/time/clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kRealClockGuard = std::chrono::seconds(10);
constexpr auto kFarAway = std::chrono::hours(1);

// Something that happens once, on another thread.
class Event {
 public:
  // Notifies under the lock: the waiter may destroy this as soon as it sees the flag.
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kRealClockGuard, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(RealClock, IsOneSharedInstance) { EXPECT_EQ(real_clock().get(), real_clock().get()); }

TEST(RealClock, TimersDueNowFireInDeadlineOrderOnTheTimerThread) {
  auto clock = real_clock();
  std::mutex m;
  std::vector<int> order;
  std::string thread_name;
  Event holding, release, last;
  // Holds the timer thread so that both timers below are queued before either can fire.
  TimerHandle hold = clock->schedule(clock->now() - 1s, [&] {
    holding.set();
    release.wait();
  });
  ASSERT_TRUE(holding.wait());
  const SteadyTime now = clock->now();
  TimerHandle second = clock->schedule(now - 1ms, [&] {
    std::lock_guard lock(m);
    order.push_back(2);
    last.set();
  });
  TimerHandle first = clock->schedule(now - 2ms, [&] {
    std::lock_guard lock(m);
    order.push_back(1);
    thread_name = current_thread_name();
  });
  release.set();
  ASSERT_TRUE(last.wait());
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(thread_name, "clock-timer");
}

TEST(RealClock, CancelledFarTimerNeverFiresAndLaterTimersStillDo) {
  auto clock = real_clock();
  std::atomic<int> far_fired{0};
  TimerHandle far = clock->schedule(clock->now() + kFarAway, [&] { ++far_fired; });
  far.cancel();
  Event near;
  TimerHandle now_timer = clock->schedule(clock->now(), [&] { near.set(); });
  ASSERT_TRUE(near.wait());
  EXPECT_EQ(far_fired, 0);
}

TEST(RealClock, CallbackCancellingItselfDoesNotDeadlock) {
  auto clock = real_clock();
  auto handle = std::make_shared<TimerHandle>();
  Event done;
  std::mutex m;
  {
    std::lock_guard hold(m);  // the callback cannot use the handle before it is stored
    *handle = clock->schedule(clock->now(), [handle, &done, &m] {
      { std::lock_guard lock(m); }
      handle->cancel();
      done.set();
    });
  }
  ASSERT_TRUE(done.wait());
}

TEST(RealClock, PanickingCallbackIsReportedOnceAndTheTimerThreadGoesOn) {
  auto clock = real_clock();
  std::mutex m;
  std::vector<std::string> reports;
  set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(m);
    reports.push_back(info.payload.value_or(""));
  });
  Event after;
  TimerHandle bad = clock->schedule(clock->now() - 1ms, [] { panic("timer broke"); });
  TimerHandle good = clock->schedule(clock->now(), [&] { after.set(); });
  bool fired = after.wait();
  reset_panic_hook_for_tests();
  ASSERT_TRUE(fired);
  std::lock_guard lock(m);
  EXPECT_EQ(reports, (std::vector<std::string>{"timer broke"}));
}

TEST(RealClock, WaitUntilWakesOnThePredicateBeforeAFarDeadline) {
  auto clock = real_clock();
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool result = false;
  ThreadHandle waiter = spawn_thread("waiter", [&] {
    std::unique_lock lock(m);
    result = clock->wait_until(lock, cv, clock->now() + kFarAway, [&] { return ready; });
  });
  {
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waiter.join().has_value());
  EXPECT_TRUE(result);
}

TEST(RealClock, WaitUntilAPassedDeadlineReportsThePredicate) {
  auto clock = real_clock();
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clock->wait_until(lock, cv, clock->now() - 1s, [] { return false; }));
  EXPECT_TRUE(clock->wait_until(lock, cv, clock->now() - 1s, [] { return true; }));
}

}  // namespace
}  // namespace support
