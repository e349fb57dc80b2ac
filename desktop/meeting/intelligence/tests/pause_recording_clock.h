#pragma once
// For the client's tests: a manual clock on which every sleep is noted and then passes at once
// (time moves to its end), so retry pauses are read back exactly and need no waiting. Deadlines
// of the HTTP client still fire only when the test moves the manual clock.

#include <mutex>
#include <vector>

#include "support/time/manual_clock.h"

namespace hesk::meeting::testing {

class PauseRecordingClock final : public support::Clock {
 public:
  explicit PauseRecordingClock(std::shared_ptr<support::ManualClock> manual) : manual_(std::move(manual)) {}

  support::SteadyTime now() const override { return manual_->now(); }
  support::WallTime wall_now() const override { return manual_->wall_now(); }
  support::TimerHandle schedule(support::SteadyTime deadline, std::function<void()> fire) override {
    return manual_->schedule(deadline, std::move(fire));
  }
  void sleep_until(support::SteadyTime deadline) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(deadline - manual_->now());
    }
    (void)manual_->set(deadline);
  }

  std::vector<support::Duration> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  support::ManualClock& manual() { return *manual_; }

 private:
  std::shared_ptr<support::ManualClock> manual_;
  mutable std::mutex mutex_;
  std::vector<support::Duration> pauses_;
};

}  // namespace hesk::meeting::testing
