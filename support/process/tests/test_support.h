#pragma once
// Shared helpers of the process tests: the helper child, a fixture that stops every child it
// started, and guards that keep a broken wake-up from hanging a test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/base/spawn_thread.h"
#include "support/process/child.h"
#include "support/time/manual_clock.h"

namespace support::process::testing {

// Upper bound of real time on any real event a test waits for (a child exiting, a pipe filling).
// Only reached when the code under test is broken.
inline constexpr std::chrono::seconds kRealBound{20};
// How far a guard pushes the clock when it gives up: past any deadline a test uses.
inline constexpr std::chrono::hours kGuardJump{10000};

inline std::string helper_path() { return TOLVANE_CHILD_HELPER_PATH; }

inline Command helper(const std::vector<std::string>& steps) {
  Command command(helper_path());
  command.args(steps);
  return command;
}

// Unless released within kRealBound of real time, advances the clock by kGuardJump so that a
// wait stuck on a lost wake-up returns a time-out instead of hanging the test.
class ClockGuard {
 public:
  explicit ClockGuard(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {
    thread_ = spawn_thread("clock-guard", [this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, kRealBound, [this] { return released_; })) {
        fired_ = true;
        lock.unlock();
        clock_->advance(kGuardJump);
      }
    });
  }
  ~ClockGuard() { release(); }

  // True when the guard had to step in; the test has failed then.
  bool release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool fired_ = false;
  ThreadHandle thread_;
};

// From another thread: once `waiters` timers or sleepers are parked on the clock (or, failing
// that, after kRealBound), advances it by each of `steps` in turn, noting the waiter count after
// each. The test thread meanwhile blocks in the call under test.
class AdvanceWhenParked {
 public:
  AdvanceWhenParked(std::shared_ptr<ManualClock> clock, std::size_t waiters, std::vector<Duration> steps)
      : clock_(std::move(clock)) {
    thread_ = spawn_thread("advance-parked", [this, waiters, steps] {
      parked_ = clock_->wait_for_waiters(waiters, kRealBound);
      if (!parked_) {
        clock_->advance(kGuardJump);
        return;
      }
      for (auto step : steps) {
        clock_->advance(step);
        counts_after_.push_back(clock_->waiter_count());
      }
    });
  }
  ~AdvanceWhenParked() { finish(); }

  // Joins the helper; true when the waiters were seen parked before the first advance.
  bool finish() {
    if (thread_.joinable()) (void)thread_.join();
    return parked_;
  }
  // The waiter count after each step (valid after finish()).
  const std::vector<std::size_t>& counts_after() const { return counts_after_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  bool parked_ = false;
  std::vector<std::size_t> counts_after_;
  ThreadHandle thread_;
};

// Starts children on a ManualClock and kills each one's tree when the test ends.
class ChildFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  SteadyTime in(Duration d) const { return clock->now() + d; }

  Child& start(const Command& command) {
    auto child = spawn(command, clock);
    // GoogleTest reports an exception escaping the test body as that test's failure.
    if (!child) throw std::runtime_error("spawn failed: " + child.error());
    children_.push_back(std::make_unique<Child>(std::move(*child)));
    return *children_.back();
  }

  Child& start_helper(const std::vector<std::string>& steps, Stdio in = Stdio::Piped, Stdio out = Stdio::Piped,
                      Stdio err = Stdio::Piped) {
    return start(helper(steps).stdin_mode(in).stdout_mode(out).stderr_mode(err));
  }

  // Bytes up to a newline (not included), bounded by a real-time guard.
  std::string read_line(PipeReader& reader) {
    ClockGuard guard(clock);
    std::string line;
    for (;;) {
      auto byte = reader.read_some(1, in(std::chrono::hours(1)));
      if (!byte) {
        ADD_FAILURE() << "reading a line: " << byte.error().display();
        return line;
      }
      if (*byte == "\n") return line;
      line += *byte;
    }
  }

  // Waits for a child that is known to be ending, bounded by a real-time guard.
  std::expected<ExitStatus, IoError> wait_bounded(Child& child) {
    ClockGuard guard(clock);
    auto status = child.wait_until(in(std::chrono::hours(1)));
    EXPECT_FALSE(guard.release()) << "child did not end within the real-time bound";
    return status;
  }

  void TearDown() override {
    for (auto& child : children_) {
      (void)child->kill_tree();
      ClockGuard guard(clock);
      (void)child->wait_until(in(std::chrono::hours(1)));
    }
    children_.clear();
  }

 private:
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace support::process::testing
