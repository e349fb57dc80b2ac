/*
 * Exercises cancellation sources, tokens and callback registrations, including linked sources and
 * removal while a callback runs. Most cases need one thread, because cancel() runs the callbacks
 * itself and their effects can be read once it returns. The two cases with a second thread wait
 * until it has reached a known point, then act, then join it. The timed one uses a ManualClock, so
 * its deadline passes when the test advances the clock.
 */
#include "support/runtime/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kCancelGuard = std::chrono::seconds(10);

TEST(Cancellation, CallbacksRunOnceInRegistrationOrderOnTheCancellingThread) {
  CancellationSource source;
  CancellationToken token = source.token();
  std::vector<std::string> ran;
  auto first = token.on_cancel([&] { ran.push_back("first"); });
  auto removed = token.on_cancel([&] { ran.push_back("removed"); });
  auto second = token.on_cancel([&] { ran.push_back("second"); });
  // Removed before the cancel, so it must be missing from the list while the other two keep their
  // order.
  removed.reset();
  EXPECT_FALSE(token.is_cancelled());
  source.cancel();
  source.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // Registered after the cancel: runs at once, here.
  auto late = token.on_cancel([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
}

TEST(Cancellation, DefaultTokenIsNeverCancelled) {
  CancellationToken token;
  EXPECT_FALSE(token.can_be_cancelled());
  EXPECT_FALSE(token.is_cancelled());
  bool ran = false;
  auto reg = token.on_cancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Cancellation, WaitEndsOnCancelOrOnTheClockDeadline) {
  struct Case {
    const char* name;
    bool cancel;
    bool expect;
    // Manual time since start: a cancel ends the wait at 0s because nothing advances the clock,
    // the deadline at 5s.
    Duration expect_at;
  };
  const Case cases[] = {
      {"cancelled first", true, true, 0s},
      {"deadline first", false, false, 5s},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const SteadyTime start = clock.now();
    CancellationSource source;
    // Starts as the opposite of what is expected, so a result that was never stored fails.
    bool result = !c.expect;
    SteadyTime returned_at{};
    ThreadHandle waiter = spawn_thread("waiter", [&] {
      result = source.token().wait_until(clock, start + 5s);
      returned_at = clock.now();
    });
    // Act once the waiter is blocked; otherwise the cancel or the advance could come first and no
    // wait would be tested.
    ASSERT_TRUE(clock.wait_for_waiters(1, kCancelGuard)) << c.name;
    if (c.cancel) {
      source.cancel();
    } else {
      clock.advance(5s);
    }
    ASSERT_TRUE(waiter.join().has_value()) << c.name;
    EXPECT_EQ(result, c.expect) << c.name;
    EXPECT_EQ(returned_at - start, c.expect_at) << c.name;
  }
}

TEST(Cancellation, LinkedSourceFollowsItsParentButNotTheOtherWay) {
  {
    CancellationSource parent;
    CancellationSource child = CancellationSource::linked_to(parent.token());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
  }
  {
    CancellationSource parent;
    CancellationSource child = CancellationSource::linked_to(parent.token());
    bool child_callback = false;
    // Registered on the child, yet run by the parent's cancel through the link.
    auto reg = child.token().on_cancel([&] { child_callback = true; });
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(child_callback);
  }
  {
    CancellationSource parent;
    parent.cancel();
    CancellationSource child = CancellationSource::linked_to(parent.token());
    EXPECT_TRUE(child.is_cancelled()) << "a child of a cancelled parent starts cancelled";
  }
}

TEST(Cancellation, PanickingCallbackIsReportedAndTheOthersStillRun) {
  std::vector<std::string> reports;
  set_panic_hook([&](const PanicInfo& info) { reports.push_back(info.payload.value_or("")); });
  CancellationSource source;
  bool after = false;
  auto bad = source.token().on_cancel([] { panic("callback broke"); });
  auto good = source.token().on_cancel([&] { after = true; });
  source.cancel();
  // The hook refers to reports, so it is taken out before that vector goes away.
  reset_panic_hook_for_tests();
  EXPECT_TRUE(after);
  EXPECT_EQ(reports, (std::vector<std::string>{"callback broke"}));
}

TEST(Cancellation, CallbackRemovingItselfDoesNotDeadlock) {
  CancellationSource source;
  // Shared so that the callback can hold the registration and reset it from inside. A reset that
  // waited for the running callback here would wait for itself.
  auto reg = std::make_shared<CancellationRegistration>();
  int ran = 0;
  *reg = source.token().on_cancel([&ran, reg] {
    ++ran;
    reg->reset();
  });
  source.cancel();
  EXPECT_EQ(ran, 1);
}

// Removing a callback while it runs on the cancelling thread waits until it has finished, so what
// it uses may be destroyed right after.
TEST(Cancellation, RemovalRacingTheCallbackWaitsForIt) {
  CancellationSource source;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  auto reg = source.token().on_cancel([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kCancelGuard, [&] { return release; });
    lock.unlock();
    finished = true;
  });
  ThreadHandle canceller = spawn_thread("canceller", [&] { source.cancel(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kCancelGuard, [&] { return started; }));
    release = true;
    cv.notify_all();
  }
  // The callback has started but may not have stored finished yet. The check comes before the
  // join, so the join cannot hide a reset() that returned too early.
  reg.reset();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(canceller.join().has_value());
}

}  // namespace
}  // namespace support
