#pragma once
// The sign-in listener's sockets and waits. Every wait ends at a deadline of the injected clock
// (an eventfd that the clock's timer writes sits in the poll set, so a test's ManualClock wakes
// it) or when the listener's stop signal is raised, whichever comes first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::account::detail {

// An owned file descriptor.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept;
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The stop signal shared by the slot's sending end and the listener: raised once, for good.
class StopSignal {
 public:
  // Panics when the system gives no eventfd (the process is out of descriptors).
  StopSignal();
  void raise();
  bool raised() const;
  int fd() const { return fd_.get(); }

 private:
  SocketFd fd_;
};

// The sending end kept in the listener slot. Sending and dropping both raise the signal, so a
// listener whose handle is thrown away stops as if told to.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { send(); }

  void send();

 private:
  std::shared_ptr<StopSignal> signal_;
};

enum class WaitOutcome { Ready, Stopped, DeadlineReached };

// Waits until one of `fds` is readable (or hung up), `stop` is raised or `deadline` passes on
// `clock`; on Ready, `ready[i]` says whether `fds[i]` is (`ready` is resized to match). A raised
// stop wins over a readable socket. Fails with the errno when poll or the eventfd fails.
std::expected<WaitOutcome, int> wait_readable(support::Clock& clock, std::span<const int> fds, const StopSignal& stop,
                                              support::SteadyTime deadline, std::vector<bool>& ready);

// A listening TCP socket on 127.0.0.1 with a port of the system's choice, non-blocking.
class LoopbackListener {
 public:
  // Errors: "could not bind localhost callback port: {}", "local_addr: {}" (the system's text).
  static support::Result<LoopbackListener> bind();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The next queued connection (blocking from here on); the errno when there is none or
  // accepting failed (EAGAIN: nobody is waiting after all).
  std::expected<SocketFd, int> accept() const;
  // The port refuses connections from here on.
  void close() { fd_.reset(); }

 private:
  LoopbackListener(SocketFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  SocketFd fd_;
  std::uint16_t port_ = 0;
};

// Appends what the socket holds now, without waiting, until `into` holds `capacity` bytes. True
// when nothing more will come: the peer closed its side, or reading failed.
bool read_available(int fd, std::string& into, std::size_t capacity);

// Writes as much of `bytes` as the socket takes without blocking, then shuts down the sending
// side. Failures end the writing silently: the peer has gone or does not read.
void write_and_shut(int fd, std::string_view bytes);

// "<description> (os error N)".
std::string os_error_text(int error_number);

}  // namespace hesk::account::detail
