/*
 * Both functions narrow the raw result to int and leave errno as syscall() set it for the caller.
 */
#include "support/process/detail/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace support::process::detail {

int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal_to_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace support::process::detail
