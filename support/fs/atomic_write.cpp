#include "support/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// So the rename itself survives a power cut. Best effort: the new content is already in place,
// and some file systems cannot sync a folder.
void sync_parent_folder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path tmp_path_for(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       AtomicWriteStep* failed_step) {
  const std::filesystem::path tmp = tmp_path_for(path);
  if (failed_step) *failed_step = AtomicWriteStep::write;
  // The files written this way are the user's settings and records: nobody else reads them.
  // Never through a link: one planted as the sibling would have the bytes and the rights land
  // on whatever it points at. Such a link is removed and the sibling made afresh.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0) return std::unexpected(last_error());
  // A sibling left behind would be a stray (often empty) file beside the target.
  auto fail = [&tmp](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  };
  auto fail_open = [fd, &fail](std::error_code error) {
    ::close(fd);
    return fail(error);
  };
  // A stale sibling kept its old rights; these are the rights of the file that lands.
  if (::fchmod(fd, 0600) != 0) return fail_open(last_error());
  if (auto written = write_all(fd, bytes); !written) return fail_open(written.error());
  if (::fsync(fd) != 0) return fail_open(last_error());
  if (::close(fd) != 0) return fail(last_error());

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code error = last_error();
    if (failed_step) *failed_step = AtomicWriteStep::rename;
    return fail(error);
  }
  sync_parent_folder(path);
  return {};
}

}  // namespace support
