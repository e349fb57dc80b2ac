#include "support/fs/private_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {
namespace {

int open_no_follow(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

int open_private_append(const std::filesystem::path& path) {
  int fd = open_no_follow(path);
  // ELOOP is what O_NOFOLLOW answers for a link as the last part of the path.
  if (fd < 0 && errno == ELOOP && is_link(path)) {
    if (::unlink(path.c_str()) != 0) return -1;
    fd = open_no_follow(path);
  }
  if (fd < 0) return -1;
  (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace support
