#include "desktop/meeting/model/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hesk::meeting {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, FileLinks links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (links == FileLinks::refuse ? O_NOFOLLOW : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // A device or pipe would never end or block the reader: only regular files are meeting files.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, FileLinks links) {
  auto bytes = read_file_bytes(path, links);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

support::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path,
                                                               std::string_view what) {
  auto bytes = read_file_bytes(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A link planted in the file's place is not followed: the file is as good as absent, and the
  // next save replaces the link with the file.
  if (is_missing_file(bytes.error()) || bytes.error() == std::errc::too_many_symbolic_link_levels) {
    return std::optional<std::string>();
  }
  return std::unexpected("failed to read " + std::string(what) + ": " + bytes.error().message());
}

bool is_missing_file(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace hesk::meeting
