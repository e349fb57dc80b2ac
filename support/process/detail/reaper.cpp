#include "support/process/detail/reaper.h"

#include <poll.h>
#include <sys/wait.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "support/base/spawn_thread.h"

namespace support::process::detail {
namespace {

// How often children without a pidfd are looked at.
constexpr std::chrono::milliseconds kRecheckWithoutPidfd{50};
// With pidfds only, exits and hand-overs wake the poll; this bound only guards against a lost
// wake-up.
constexpr std::chrono::milliseconds kRecheck{1000};
// How many reaped pids are remembered for wait_reaped_in_background.
constexpr std::size_t kRememberedReaps = 256;

struct Orphan {
  int pid;
  UniqueFd pidfd;
};

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void adopt(int pid, UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      orphans_.push_back(Orphan{pid, std::move(pidfd)});
      if (wake_.valid()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
      }
      if (!running_) {
        // The handle is let go: the thread ends by itself once no child is left, and touches
        // nothing after it has cleared running_ under the lock (the Reaper is never destroyed).
        running_ = true;
        try {
          (void)spawn_thread("child-reaper", [this] { run(); });
        } catch (...) {
          // No thread now: the child stays listed and the next hand-over tries again. This runs
          // from destructors, so nothing may escape.
          running_ = false;
        }
      }
    }
  }

  bool wait_reaped(int pid, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return reaped_cv_.wait_for(lock, bound,
                               [&] { return std::find(reaped_.begin(), reaped_.end(), pid) != reaped_.end(); });
  }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> set;
      auto recheck = kRecheck;
      {
        std::lock_guard lock(mutex_);
        if (wake_.valid()) set.push_back(pollfd{wake_.get(), POLLIN, 0});
        for (const auto& orphan : orphans_) {
          if (orphan.pidfd.valid()) {
            set.push_back(pollfd{orphan.pidfd.get(), POLLIN, 0});
          } else {
            recheck = kRecheckWithoutPidfd;
          }
        }
        if (!wake_.valid()) recheck = kRecheckWithoutPidfd;
      }
      // Only this thread closes pidfds (by erasing orphans), so the set stays valid unlocked.
      (void)::poll(set.data(), set.size(), static_cast<int>(recheck.count()));
      if (wake_.valid()) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(wake_.get(), &count, sizeof count);
      }

      std::lock_guard lock(mutex_);
      for (auto it = orphans_.begin(); it != orphans_.end();) {
        siginfo_t info{};
        int result = ::waitid(P_PID, static_cast<id_t>(it->pid), &info, WEXITED | WNOHANG);
        bool gone = (result == 0 && info.si_pid != 0) || (result < 0 && errno == ECHILD);
        if (!gone) {
          ++it;
          continue;
        }
        reaped_.push_back(it->pid);
        if (reaped_.size() > kRememberedReaps) reaped_.pop_front();
        it = orphans_.erase(it);
      }
      reaped_cv_.notify_all();
      if (orphans_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable reaped_cv_;
  std::vector<Orphan> orphans_;
  std::deque<int> reaped_;
  bool running_ = false;
  // Signalled when a child is handed over; fixed at construction. Without it (no eventfd) the
  // short recheck period picks new children up.
  const UniqueFd wake_;
};

// Never destroyed: the thread may still run while static destructors do at exit.
Reaper& reaper() {
  static Reaper* instance = new Reaper();
  return *instance;
}

}  // namespace

void reap_in_background(int pid, UniqueFd pidfd) { reaper().adopt(pid, std::move(pidfd)); }

bool wait_reaped_in_background(int pid, std::chrono::milliseconds bound) { return reaper().wait_reaped(pid, bound); }

}  // namespace support::process::detail
