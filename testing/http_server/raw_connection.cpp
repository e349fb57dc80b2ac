/*
 * Opens one IPv4 TCP connection in the constructor, then sends and reads on it with plain blocking
 * socket calls. Reads go through read_more, which appends to received_ and sets closed_by_server_
 * when recv gives no bytes. wait_closed just repeats read_more until that flag is set or its time
 * is up.
 */
#include "testing/http_server/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace test_http {

namespace {
constexpr std::size_t kReadPiece = 256 * 1024;
}  // namespace

RawConnection::RawConnection(std::uint16_t port, std::uint32_t from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding picks only the source address; the port stays 0, so the system chooses one. If it
  // fails, connected_ stays false.
  if (fd_ >= 0 && from != INADDR_LOOPBACK) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::read_more(std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Straight into the buffer, a large piece at a time: a test that lets megabytes pile up
    // then drains them in few calls, which on a loaded machine is most of its wait.
    const std::size_t had = received_.size();
    received_.resize(had + kReadPiece);
    ssize_t n = ::recv(fd_, received_.data() + had, kReadPiece, 0);
    // Cuts the buffer back to what arrived: with 10 bytes held and 5 received it ends at 15, and
    // on an error at 10.
    received_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      closed_by_server_ = true;
      return false;
    }
    return true;
  }
  return false;
}

bool RawConnection::wait_closed(std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!closed_by_server_ && std::chrono::steady_clock::now() < until) {
    read_more(until - std::chrono::steady_clock::now());
  }
  return closed_by_server_;
}

}  // namespace test_http
