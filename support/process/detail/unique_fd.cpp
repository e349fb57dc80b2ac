#include "support/process/detail/unique_fd.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace support::process::detail {

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // The descriptor is gone after close() even when it reports EINTR on Linux; never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<UniqueFd, int> lift_above_stdio(UniqueFd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return std::unexpected(errno);
  return UniqueFd(lifted);
}

}  // namespace support::process::detail
