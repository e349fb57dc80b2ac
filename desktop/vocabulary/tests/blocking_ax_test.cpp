/*
 * Checks the cancellable sleep and the time-limited foreground read on a test clock that moves
 * only when a test advances it. Each call runs as an executor task, so the test thread stays free
 * to move time or cancel. Where timing matters, a test first waits until the expected number of
 * waiters is on the clock, then advances it, joins the task and compares the result, the elapsed
 * test time and the log.
 */
#include "desktop/vocabulary/blocking_ax.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "desktop/shell/testing/app_fixture.h"
#include "support/base/panic.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::vocabulary {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

constexpr auto kRealBound = 10s;  // a failure guard for waits on other threads, never reached

// Waits in real time, at most kRealBound, for work on a pool thread to get somewhere.
bool eventually(const std::function<bool()>& done) {
  // Measured on the real clock, because the test clock stands still while the test thread waits
  // here.
  const auto give_up = std::chrono::steady_clock::now() + kRealBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Shared by the tests: a recording logger, an app with its test clock, and a count of reads that
// ran to their end.
class BlockingAxTest : public ::testing::Test {
 protected:
  // A foreground read that takes `cost` on the test clock, then answers `pid`.
  std::function<std::optional<std::uint32_t>()> slow_read(support::Duration cost, std::uint32_t pid) {
    return [this, cost, pid]() -> std::optional<std::uint32_t> {
      // The read blocks its pool thread here until the test has advanced the clock by the cost.
      // The count below therefore covers ended reads, not started ones.
      fx.clock->sleep_for(cost);
      finished_reads.fetch_add(1);
      return pid;
    };
  }
  support::Duration elapsed() const { return fx.clock->now() - start; }

  support::log::testing::ScopedRecordingLogger logger;
  shell::testing::AppFixture fx;
  // Must be declared after fx, whose clock it reads when the fixture is built.
  support::SteadyTime start = fx.clock->now();
  // Atomic because pool threads raise it while the test thread reads it.
  std::atomic<int> finished_reads{0};
};

TEST_F(BlockingAxTest, SleepOrCancelEndsEarlyWhenCancelled) {
  support::CancellationSource source;
  auto sleeper = fx.app.executor().spawn([&] {
    const bool full = sleep_or_cancel(*fx.clock, 300ms, source.token());
    return std::pair(full, elapsed());
  });
  // Without this wait the clock could move before the sleep began, and the sleep would then be
  // measured from a later start.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  fx.clock->advance(100ms);
  source.cancel();
  auto [full, at] = sleeper.join().value();
  EXPECT_FALSE(full);
  // Exactly 100 ms, since the clock was moved that far and no further: the cancel ended the sleep,
  // not the passing of time.
  EXPECT_EQ(at, 100ms);
}

TEST_F(BlockingAxTest, SleepOrCancelRunsTheFullTimeWithoutACancel) {
  support::CancellationSource source;
  auto sleeper = fx.app.executor().spawn([&] {
    const bool full = sleep_or_cancel(*fx.clock, 300ms, source.token());
    return std::pair(full, elapsed());
  });
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  // Stops one millisecond short, so that the next step of 1 ms lands exactly on the 300 ms end.
  fx.clock->advance(299ms);
  EXPECT_FALSE(sleeper.is_finished());
  fx.clock->advance(1ms);
  auto [full, at] = sleeper.join().value();
  EXPECT_TRUE(full);
  EXPECT_EQ(at, 300ms);
}

TEST_F(BlockingAxTest, AQuickReadGivesItsProcess) {
  auto caller =
      fx.app.executor().spawn([&] { return run_blocking_ax(fx.app, "focused_pid poll", slow_read(0ms, 42)); });
  // The clock is never advanced here, so the answer has to come without any test time passing.
  EXPECT_EQ(caller.join().value(), 42u);
  EXPECT_TRUE(logger.sink().events().empty());
}

TEST_F(BlockingAxTest, AReadOfTwoSecondsGivesNothingAfterTheLimitWithOneWarning) {
  auto caller = fx.app.executor().spawn([&] {
    auto pid = run_blocking_ax(fx.app, "focused_pid poll", slow_read(2s, 42));
    return std::pair(pid, elapsed());
  });
  // The caller's deadline and the read's own sleep.
  ASSERT_TRUE(fx.clock->wait_for_waiters(2, kRealBound));
  // The read needs 2 s, so moving 500 ms reaches the caller's deadline and leaves the read asleep
  // with 1500 ms to go.
  fx.clock->advance(500ms);
  auto [pid, at] = caller.join().value();
  EXPECT_EQ(pid, std::nullopt);
  EXPECT_EQ(at, 500ms);
  EXPECT_EQ(logger.sink().count(Level::Warn, "[edit-watch] blocking AX task focused_pid poll timed out"), 1u);
  // Still zero: the caller got its empty answer while the read was running.
  EXPECT_EQ(finished_reads.load(), 0);
  // The read is not stopped: it still ends on the pool.
  fx.clock->advance(1500ms);
  // 500 ms and 1500 ms make up the 2 s cost. The pool thread still needs real time to wake and
  // count, hence the polling wait.
  EXPECT_TRUE(eventually([&] { return finished_reads.load() == 1; }));
  // The late end of the read adds no second warning.
  EXPECT_EQ(logger.sink().count(Level::Warn, "[edit-watch]"), 1u);
}

TEST_F(BlockingAxTest, NoForegroundWindowGivesNothingWithoutAWarning) {
  // Process id 0 stands for no foreground window and comes back as an empty result, not as 0.
  auto caller = fx.app.executor().spawn([&] { return run_blocking_ax(fx.app, "focused_pid poll", slow_read(0ms, 0)); });
  EXPECT_EQ(caller.join().value(), std::nullopt);
  EXPECT_TRUE(logger.sink().events().empty());
}

TEST_F(BlockingAxTest, AFailingReadGivesNothingWithItsFailure) {
  support::testing::ScopedPanicCapture quiet;
  auto caller = fx.app.executor().spawn([&] {
    return run_blocking_ax(fx.app, "problem focused_pid",
                           []() -> std::optional<std::uint32_t> { support::panic("window list unavailable"); });
  });
  EXPECT_EQ(caller.join().value(), std::nullopt);
  // The warning carries both the caller's label and the panic's own text.
  EXPECT_TRUE(logger.sink().contains(
      Level::Warn, "[edit-watch] blocking AX task problem focused_pid failed: window list unavailable"));
}

// A read that hangs holds its pool thread; the slot makes the next ticks go without a read
// instead of piling up more blocked threads.
TEST_F(BlockingAxTest, AWatchersSlotKeepsOneReadInFlight) {
  BlockingReadSlot slot;
  auto hung =
      fx.app.executor().spawn([&] { return run_blocking_ax(fx.app, "focused_pid poll", slow_read(2s, 7), &slot); });
  // Two waiters again, the caller's deadline and the hung read, so the read holds the slot before
  // time moves.
  ASSERT_TRUE(fx.clock->wait_for_waiters(2, kRealBound));
  fx.clock->advance(500ms);
  EXPECT_EQ(hung.join().value(), std::nullopt);

  std::atomic<int> started{0};
  auto counted = [&]() -> std::optional<std::uint32_t> {
    // Counts at the start, unlike slow_read, so a zero later proves that the skipped reads never
    // ran at all.
    started.fetch_add(1);
    return 9;
  };
  for (int tick = 0; tick < 3; ++tick) {
    auto skipped = fx.app.executor().spawn([&] { return run_blocking_ax(fx.app, "focused_pid poll", counted, &slot); });
    // Each tick is joined before the next begins, so the three skips come one after another.
    EXPECT_EQ(skipped.join().value(), std::nullopt) << tick;
  }
  EXPECT_EQ(started.load(), 0);
  // Three skipped ticks but one warning: a long hang does not fill the log with a line per tick.
  EXPECT_EQ(logger.sink().count(Level::Warn, "skipped: the previous read is still running"), 1u);

  // Once the hung read ends, the slot is free again.
  fx.clock->advance(1500ms);
  // The slot is released on the pool thread some real time after the clock moves. Asking again
  // before that would be one more skipped tick, not a read.
  ASSERT_TRUE(eventually([&] { return !slot.busy()->load(); }));
  auto next = fx.app.executor().spawn([&] { return run_blocking_ax(fx.app, "focused_pid poll", counted, &slot); });
  EXPECT_EQ(next.join().value(), 9u);
  // One start in total, from this last call.
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace hesk::vocabulary
