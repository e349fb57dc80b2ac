#include "support/process/detail/deadline_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/base/result.h"

namespace support::process::detail {

DeadlineWait::~DeadlineWait() {
  // The callback writes to wake_fd_; it must be cancelled (and finished) before the fd closes.
  timer_.cancel();
}

std::expected<void, int> DeadlineWait::arm() {
  if (armed_ || deadline_ == SteadyTime::max()) {
    armed_ = true;
    return {};
  }
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  wake_fd_ = UniqueFd(fd);
  timer_ = clock_.schedule(deadline_, [fd] {
    std::uint64_t one = 1;
    // A full counter or any failure still leaves the eventfd readable; nothing to handle.
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  });
  armed_ = true;
  return {};
}

std::expected<DeadlineWait::Outcome, int> DeadlineWait::poll(std::span<pollfd> fds, std::chrono::milliseconds recheck) {
  if (expired()) return Outcome::DeadlineReached;
  TRY(arm());

  std::vector<pollfd> set(fds.begin(), fds.end());
  if (wake_fd_.valid()) set.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
  for (;;) {
    // Checked after arming too: the clock may have passed the deadline before the timer existed.
    if (expired()) return Outcome::DeadlineReached;
    for (auto& entry : set) entry.revents = 0;
    int count = ::poll(set.data(), set.size(), static_cast<int>(recheck.count()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) return Outcome::Ready;  // nothing happened; the caller looks again
    bool any_ready = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = set[i].revents;
      any_ready = any_ready || set[i].revents != 0;
    }
    if (any_ready) return Outcome::Ready;
    // Only the eventfd fired: the timer ran, so the deadline has passed on the clock. Drain it
    // so that a clock which fired early cannot turn this loop into a spin.
    std::uint64_t count_value = 0;
    [[maybe_unused]] auto drained = ::read(wake_fd_.get(), &count_value, sizeof count_value);
    if (expired()) return Outcome::DeadlineReached;
  }
}

}  // namespace support::process::detail
