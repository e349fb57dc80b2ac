#include <memory>
#include <mutex>
#include <thread>

#include "support/base/spawn_thread.h"
#include "support/time/clock.h"
#include "support/time/detail/timer_queue.h"

namespace support {

namespace {

// An idle timer thread looks again this often, so even its idle wait has a bound.
constexpr auto kTimerThreadIdleRecheck = std::chrono::minutes(1);

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  TimerHandle schedule(SteadyTime deadline, std::function<void()> fire) override {
    std::call_once(started_,
                   [this] { thread_ = spawn_thread("clock-timer", [queue = queue_] { run_timers(*queue); }); });
    return queue_->add(deadline, std::move(fire));
  }

  void sleep_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }

 private:
  static void run_timers(detail::TimerQueue& queue) {
    for (;;) {
      std::uint64_t seen = queue.version();
      auto now = std::chrono::steady_clock::now();
      if (queue.fire_next_due(now)) continue;
      auto limit = now + kTimerThreadIdleRecheck;
      if (auto next = queue.earliest(); next && *next < limit) limit = *next;
      queue.wait_for_change(seen, limit);
    }
  }

  std::shared_ptr<detail::TimerQueue> queue_ = std::make_shared<detail::TimerQueue>();
  std::once_flag started_;
  ThreadHandle thread_;  // never joined: the clock lives as long as the process
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  // Never destroyed, so no static destructor races the timer thread at exit.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

}  // namespace support
