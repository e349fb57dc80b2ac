#pragma once
// Blocking on file descriptors until a deadline of an injectable Clock.
//
// poll() alone only knows real time, so a ManualClock advanced by a test could never wake it.
// Instead the deadline is scheduled on the clock, whose callback signals an eventfd that sits in
// the same poll set. poll's own time-out is only a safety net that re-reads the clock.

#include <poll.h>

#include <chrono>
#include <expected>
#include <span>

#include "support/process/detail/unique_fd.h"
#include "support/time/clock.h"

namespace support::process::detail {

// How long one poll() may sleep before the clock is read again, in case a wake-up is lost.
// Long enough to cost nothing, short enough that a lost wake-up is late by at most this much.
inline constexpr std::chrono::milliseconds kPollSafetyNet{1000};

// One operation's deadline. Not thread-safe; create one per blocking operation, on the stack.
class DeadlineWait {
 public:
  // SteadyTime::max() waits without a limit (no timer is scheduled).
  DeadlineWait(Clock& clock, SteadyTime deadline) : clock_(clock), deadline_(deadline) {}
  DeadlineWait(const DeadlineWait&) = delete;
  DeadlineWait& operator=(const DeadlineWait&) = delete;
  ~DeadlineWait();

  bool expired() const { return clock_.now() >= deadline_; }

  enum class Outcome { Ready, DeadlineReached };
  // Waits until one of `fds` reports an event (their `revents` say which) or the deadline
  // passes. A deadline already past returns DeadlineReached without polling. Ready may also come
  // back after `recheck` of real time with nothing reported: callers retry their operation and
  // poll again, so a lost wake-up costs at most that long. Fails with an errno when poll or the
  // eventfd fails. Callers that must look at something poll cannot watch pass a shorter
  // `recheck`.
  std::expected<Outcome, int> poll(std::span<pollfd> fds, std::chrono::milliseconds recheck = kPollSafetyNet);

 private:
  std::expected<void, int> arm();

  Clock& clock_;
  SteadyTime deadline_;
  UniqueFd wake_fd_;
  TimerHandle timer_;  // cancelled in the destructor before wake_fd_ closes
  bool armed_ = false;
};

}  // namespace support::process::detail
