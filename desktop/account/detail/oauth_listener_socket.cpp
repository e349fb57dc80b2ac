/*
 * Gives the sign-in listener its loopback socket, its waits and its non-blocking reads and writes.
 * The stop signal and the clock's timer both appear as eventfds, so a single poll in wait_readable
 * covers sockets, stop and deadline. StopSender shares the StopSignal with the listener and raises
 * it when sent, replaced or destroyed. SocketFd owns the descriptors, so early error returns close
 * them.
 */
#include "desktop/account/detail/oauth_listener_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/base/panic.h"

namespace hesk::account::detail {
namespace {

// How long one poll may sleep before the clock is read again, in case a wake-up was lost.
constexpr std::chrono::milliseconds kPollRecheck{1000};
// Connections that may wait while one is served; a browser opens a handful at most.
constexpr int kBacklog = 16;

void signal_eventfd(int fd) {
  std::uint64_t one = 1;
  // A full counter still leaves the eventfd readable; nothing to handle.
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

// The zero timeout makes poll return at once. The counter is not read, so a raised stop signal
// stays raised for later checks.
bool readable_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

SocketFd::SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SocketFd::reset() {
  // The field becomes -1 before the close, so a later reset or the destructor does nothing. A
  // second close could hit a number the system has since given to another descriptor.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) support::panic("no eventfd for the sign-in listener's stop signal: " + os_error_text(errno));
}

void StopSignal::raise() { signal_eventfd(fd_.get()); }

bool StopSignal::raised() const { return readable_now(fd_.get()); }

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // Raises the signal held so far before it is replaced, so the listener behind the old sender
    // stops when a new sender takes its place.
    send();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

void StopSender::send() {
  // Taking the pointer out makes a second send do nothing, such as the destructor's after an
  // explicit one. A moved-from sender holds null and raises nothing.
  if (auto signal = std::exchange(signal_, nullptr)) signal->raise();
}

std::expected<WaitOutcome, int> wait_readable(support::Clock& clock, std::span<const int> fds, const StopSignal& stop,
                                              support::SteadyTime deadline, std::vector<bool>& ready) {
  ready.assign(fds.size(), false);
  if (stop.raised()) return WaitOutcome::Stopped;
  // A deadline that has already passed wins over readable sockets here; after a poll, the sockets
  // are looked at before the clock.
  if (clock.now() >= deadline) return WaitOutcome::DeadlineReached;
  SocketFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(errno);
  // Cancelled (and finished) before `wake` closes: declared after it, destroyed first.
  support::TimerHandle timer = clock.schedule(deadline, [fd = wake.get()] { signal_eventfd(fd); });
  // The stop first, the wake-up last, the descriptors between.
  std::vector<pollfd> set;
  set.reserve(fds.size() + 2);
  set.push_back(pollfd{stop.fd(), POLLIN, 0});
  for (const int fd : fds) set.push_back(pollfd{fd, POLLIN, 0});
  set.push_back(pollfd{wake.get(), POLLIN, 0});
  for (;;) {
    for (pollfd& entry : set) entry.revents = 0;
    const int count = ::poll(set.data(), set.size(), static_cast<int>(kPollRecheck.count()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (set.front().revents != 0) return WaitOutcome::Stopped;
    bool any = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Slot 0 is the stop, so `fds[i]` sits at i + 1: two descriptors take slots 1 and 2, and the
      // wake-up slot 3. Any event counts, so an error or hang-up also reports ready and shows
      // itself in the caller's next accept or read.
      ready[i] = set[i + 1].revents != 0;
      any = any || ready[i];
    }
    if (any) return WaitOutcome::Ready;
    // The timer fired, or poll's own limit passed: either way the clock decides.
    if (clock.now() >= deadline) return WaitOutcome::DeadlineReached;
    // The wake-up came while the clock is still before the deadline. Its counter must be emptied,
    // or each following poll would return at once and the loop would spin.
    if (set.back().revents != 0) {
      std::uint64_t drained = 0;
      [[maybe_unused]] auto read = ::read(wake.get(), &drained, sizeof drained);
    }
  }
}

support::Result<LoopbackListener> LoopbackListener::bind() {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected("could not bind localhost callback port: " + os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return std::unexpected("could not bind localhost callback port: " + os_error_text(errno));
  }
  // The bind asked for port 0, so the chosen number is known only by asking the socket.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected("local_addr: " + os_error_text(errno));
  }
  return LoopbackListener(std::move(fd), ntohs(bound.sin_port));
}

std::expected<SocketFd, int> LoopbackListener::accept() const {
  for (;;) {
    // The new connection does not inherit the listener's non-blocking mode, which is why the reads
    // and writes below pass MSG_DONTWAIT themselves.
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return SocketFd(connection);
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

bool read_available(int fd, std::string& into, std::size_t capacity) {
  char buffer[4096];
  while (into.size() < capacity) {
    // Keeps `into` within the capacity: with 5000 allowed and 4096 held, at most 904 more bytes
    // are asked for.
    const std::size_t want = std::min(sizeof buffer, capacity - into.size());
    const ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // the peer closed its side (0), or the read failed
  }
  // Reaching the capacity gives false, just as a drained socket does; the size of `into` tells the
  // two apart.
  return false;
}

void write_and_shut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE, which by
    // default would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace hesk::account::detail
