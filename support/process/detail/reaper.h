#pragma once
// Collects the exit of children that were dropped while still running, so none stays a zombie.
// One process-wide thread, started when the first such child is handed over and ended when the
// last one has been reaped.

#include <chrono>

#include "support/process/detail/unique_fd.h"

namespace support::process::detail {

// Takes over waiting for `pid`. `pidfd` may be invalid (no pidfd support): the child is then
// looked at on a short real-time period instead of on its pidfd.
void reap_in_background(int pid, UniqueFd pidfd);

// For tests: blocks (real time, at most `bound`) until the background reaper has collected
// `pid`. True when it has.
bool wait_reaped_in_background(int pid, std::chrono::milliseconds bound);

}  // namespace support::process::detail
