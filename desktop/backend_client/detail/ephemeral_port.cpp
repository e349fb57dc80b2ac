/*
 * Asks the kernel for an unused loopback port by binding a throwaway listening socket to port 0
 * and reading back the port it got. The socket is closed on return, so the number is a hint and
 * not a reservation: another process can bind it before the caller's child does.
 */
#include "desktop/backend_client/detail/ephemeral_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/base/result.h"

namespace hesk::backend_client::detail {

namespace {

constexpr int kBacklog = 128;

std::string os_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

support::Result<int> pick_ephemeral_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("failed to bind ephemeral port: " + os_text(errno));
  // Owns the descriptor from here on, so each later return closes it. The error texts are built
  // before this destructor runs, so close() cannot disturb the errno they report.
  SocketCloser closer(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, kBacklog) != 0) {
    return std::unexpected("failed to bind ephemeral port: " + os_text(errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected("failed to read ephemeral port: " + os_text(errno));
  }
  // The port is stored in network byte order: the bytes 1F 90 become 8080.
  return static_cast<int>(ntohs(bound.sin_port));
}

}  // namespace hesk::backend_client::detail
