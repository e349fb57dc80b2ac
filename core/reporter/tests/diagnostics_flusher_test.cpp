/*
 * Drives a real flusher thread with a manual clock and a scripted pass. A test queues outcomes,
 * sends wake-ups, advances the clock and waits until the flusher reports a given activity and pass
 * count. Pauses therefore take no real time, and the real-time bound only ends waits that would
 * otherwise hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/reporter/diagnostics_flusher.h"
#include "support/time/manual_clock.h"

namespace hesk::core {
namespace {

constexpr std::chrono::milliseconds kFlusherBound{20'000};

// A pass that answers scripted outcomes (Done once the script is used up) and can be held
// inside the pass until the test lets it go.
class ScriptedPass {
 public:
  // Entry is counted and announced before the hold, so a test can tell that the flusher is inside
  // a pass. The wait releases the mutex, which lets push and hold work meanwhile; the outcome is
  // picked only after the hold ends.
  PassOutcome run() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, kFlusherBound, [this] { return !held_; });
    if (script_.empty()) return PassOutcome::Done;
    PassOutcome next = script_.front();
    script_.pop_front();
    return next;
  }
  void push(PassOutcome outcome) {
    std::lock_guard lock(mutex_);
    script_.push_back(outcome);
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFlusherBound, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PassOutcome> script_;
  bool held_ = false;
  int entered_ = 0;
};

// The flusher is declared last and so destroyed first, while the clock and pass its thread uses
// still exist.
class Flusher : public ::testing::Test {
 protected:
  // Accepts a pass count that is already higher, so tests needing an exact number also check
  // pass.entered().
  bool wait_parked(std::uint64_t passes, FlusherActivity activity) {
    return flusher.wait_for([&](const FlusherStatus& s) { return s.passes >= passes && s.activity == activity; },
                            kFlusherBound);
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  ScriptedPass pass;
  DiagnosticsFlusher flusher{clock, [this] { return pass.run(); }};
};

TEST_F(Flusher, StartsOnceAndRunsOnlyAfterAWakeUp) {
  EXPECT_TRUE(flusher.start());
  EXPECT_FALSE(flusher.start());
  ASSERT_TRUE(wait_parked(0, FlusherActivity::Waiting));
  // The bounded waits run out again and again without a request: still no pass.
  for (int i = 0; i < 4; ++i) {
    clock->advance(kFlusherWakeWait);
    ASSERT_TRUE(wait_parked(0, FlusherActivity::Waiting));
  }
  EXPECT_EQ(pass.entered(), 0);

  flusher.notify();
  ASSERT_TRUE(wait_parked(1, FlusherActivity::Waiting));
  EXPECT_EQ(pass.entered(), 1);
}

TEST_F(Flusher, WakeUpBeforeStartIsNotKept) {
  flusher.notify();
  flusher.start();
  ASSERT_TRUE(wait_parked(0, FlusherActivity::Waiting));
  clock->advance(kFlusherWakeWait);
  ASSERT_TRUE(wait_parked(0, FlusherActivity::Waiting));
  EXPECT_EQ(pass.entered(), 0);
}

// Each case takes two passes: the scripted one that leads into the pause, and one for the wake-up
// that arrived during it. The second finds the script empty, answers Done and leaves the flusher
// waiting, ready for the next case; after both cases the count is 4.
TEST_F(Flusher, PausesAfterAPassAndServesWakeUpsOnlyAfterThePause) {
  struct Case {
    const char* name;
    PassOutcome outcome;
    FlusherActivity paused;
    support::Duration pause;
  };
  const Case cases[] = {
      {"failed pass", PassOutcome::Failed, FlusherActivity::PausedAfterFailure, kFlusherFailurePause},
      {"no endpoint", PassOutcome::NoEndpoint, FlusherActivity::PausedNoEndpoint, kFlusherNoEndpointPause},
  };
  flusher.start();
  std::uint64_t passes = 0;
  for (const Case& c : cases) {
    pass.push(c.outcome);
    flusher.notify();
    ++passes;
    ASSERT_TRUE(wait_parked(passes, c.paused)) << c.name;
    flusher.notify();  // arrives during the pause
    // One second short of the full pause, the pending wake-up must still be unserved.
    clock->advance(c.pause - std::chrono::seconds(1));
    ASSERT_TRUE(wait_parked(passes, c.paused)) << c.name;
    EXPECT_EQ(pass.entered(), static_cast<int>(passes)) << c.name;

    clock->advance(std::chrono::seconds(1));
    ++passes;
    ASSERT_TRUE(wait_parked(passes, FlusherActivity::Waiting)) << c.name;
    EXPECT_EQ(pass.entered(), static_cast<int>(passes)) << c.name;
  }
}

// Three wake-ups give two passes: the first starts a pass, and the two sent while it is held merge
// into one more.
TEST_F(Flusher, WakeUpDuringAPassRunsAnotherPassRightAfter) {
  pass.hold(true);
  flusher.start();
  flusher.notify();
  // Without this wait, the later wake-ups could arrive before the pass began and merge with the
  // first.
  ASSERT_TRUE(pass.wait_entered(1));
  flusher.notify();
  flusher.notify();  // requests collapse into one
  pass.hold(false);
  ASSERT_TRUE(wait_parked(2, FlusherActivity::Waiting));
  // Another wake wait goes by to show that no third pass was left pending.
  clock->advance(kFlusherWakeWait);
  ASSERT_TRUE(wait_parked(2, FlusherActivity::Waiting));
  EXPECT_EQ(pass.entered(), 2);
}

// The manual clock is never advanced here, so the failure pause cannot run out by itself; only
// stop() can end it.
TEST_F(Flusher, StopEndsAPauseAtOnce) {
  pass.push(PassOutcome::Failed);
  flusher.start();
  flusher.notify();
  ASSERT_TRUE(wait_parked(1, FlusherActivity::PausedAfterFailure));
  flusher.stop();  // joins: returns only because the pause ended
  EXPECT_EQ(flusher.status().activity, FlusherActivity::Stopped);
}

}  // namespace
}  // namespace hesk::core
