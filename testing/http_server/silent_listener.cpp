/*
 * Runs one background thread that polls the listening socket, a wake-up pipe and each open
 * connection, and appends what arrives to that connection's bytes. Tests read those bytes and the
 * connection count under mutex_, or wait on changed_, which the thread signals after new data or a
 * new connection. stop() sets stopped_, wakes the thread through the pipe, joins it and only then
 * closes the descriptors.
 */
#include "testing/http_server/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/base/panic.h"

namespace test_http {

namespace {

// Bound on one poll of the accept loop; stop() wakes it sooner through the pipe.
constexpr int kPollSliceMs = 1000;

}  // namespace

SilentListener::SilentListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) support::panic("silent listener: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // Port 0 lets the system choose; getsockname then overwrites addr with the real port.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    support::panic("silent listener: no port on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    support::panic("silent listener: no pipe");
  }
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  // Started last, since accept_loop uses the listening socket and the pipe from its first pass.
  thread_ = support::spawn_thread("silent-listener", [this] { accept_loop(); });
}

SilentListener::~SilentListener() { stop(); }

std::string SilentListener::url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SilentListener::accept_loop() {
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_read_, POLLIN, 0});
    {
      // Only this thread changes the list, so the fds stay valid while polling unlocked.
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      // A closed connection keeps its slot with fd -1, which poll skips, so fds[i] always belongs
      // to connections_[i - 2] and the indexes given to received() do not shift.
      for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), kPollSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    bool changed = false;
    // Entries 0 and 1 are the listener and the pipe, so connections start at 2.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      std::lock_guard lock(mutex_);
      Connection& c = connections_[i - 2];
      if (got > 0) {
        c.bytes.append(buffer, static_cast<std::size_t>(got));
        changed = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The peer is gone: stop polling it, keep what it sent.
        ::close(c.fd);
        c.fd = -1;
      }
    }
    // Handled after the reads, so a new connection, which has no entry in fds yet, is first polled
    // on the next pass.
    if ((fds[0].revents & POLLIN) != 0) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        connections_.push_back({fd, {}});
        changed = true;
      }
    }
    // A closed peer alone does not notify, because the waits look only at bytes and at the number
    // of connections.
    if (changed) changed_.notify_all();
  }
}

std::string SilentListener::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, as the thread may append to the original at any moment.
  return index < connections_.size() ? connections_[index].bytes : std::string();
}

bool SilentListener::wait_received(std::string_view needle, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    for (const auto& c : connections_) {
      // Searches everything a connection has sent so far, so a needle split over two reads is
      // found, but not one spread over two connections.
      if (c.bytes.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t SilentListener::accepted() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool SilentListener::wait_accepted(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return connections_.size() >= n; });
}

void SilentListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The byte is never read: it makes poll return at once, and the loop then sees stopped_ at its
  // top.
  char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  // The join has to come before the closes, since the thread still polls and reads these
  // descriptors until it returns. The received bytes stay readable afterwards.
  if (thread_.joinable()) (void)thread_.join();
  for (auto& c : connections_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

}  // namespace test_http
