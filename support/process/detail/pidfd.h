#pragma once
// Process file descriptors through the raw system calls: glibc 2.36's <sys/pidfd.h> declares
// its wrappers without C linkage, so C++ cannot link against them.

namespace support::process::detail {

// A pidfd for `pid` (close-on-exec), or -1 with errno set.
int open_pidfd(int pid);
// Sends `signal` to the process of `pidfd`; 0, or -1 with errno set.
int send_signal_to_pidfd(int pidfd, int signal);

}  // namespace support::process::detail
