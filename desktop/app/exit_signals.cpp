#include "desktop/app/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/base/spawn_thread.h"

namespace hesk::app {
namespace {

// The write end of the installed set's pipe; -1 while none is installed. Signal handlers read it.
std::atomic<int> signal_pipe{-1};

// Not a signal number: tells the reading thread to stop.
constexpr unsigned char kStopByte = 0;

// An idle reader looks again this often, so even its wait has a bound.
constexpr int kIdleRecheckMs = 60'000;

extern "C" void write_signal_to_pipe(int signal) {
  int saved = errno;
  int fd = signal_pipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct ExitSignals::State {
  int read_fd = -1;
  int write_fd = -1;
  std::vector<std::pair<int, struct sigaction>> previous;
  Handler handler;
  std::atomic<bool> stopping{false};
  support::ThreadHandle reader;

  void read_loop() {
    for (;;) {
      pollfd p{read_fd, POLLIN, 0};
      int ready = ::poll(&p, 1, kIdleRecheckMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (stopping) return;
      unsigned char byte = 0;
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || byte == kStopByte) return;
      handler(byte);
    }
  }

  void restore() {
    for (auto& [signal, action] : previous) ::sigaction(signal, &action, nullptr);
    previous.clear();
  }
};

support::Result<std::unique_ptr<ExitSignals>> ExitSignals::install(std::vector<int> signals, Handler on_signal) {
  auto state = std::make_unique<State>();
  state->handler = std::move(on_signal);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("could not make the signal pipe: {}", std::strerror(errno)));
  }
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  int expected = -1;
  if (!signal_pipe.compare_exchange_strong(expected, state->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("exit signals are already being watched"));
  }
  for (int signal : signals) {
    struct sigaction action {};
    action.sa_handler = write_signal_to_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) != 0) {
      std::string text = fmt::format("could not watch signal {}: {}", signal, std::strerror(errno));
      state->restore();
      signal_pipe.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(text);
    }
    state->previous.emplace_back(signal, previous);
  }
  State* raw = state.get();
  state->reader = support::spawn_thread("exit-signals", [raw] { raw->read_loop(); });
  return std::unique_ptr<ExitSignals>(new ExitSignals(std::move(state)));
}

ExitSignals::ExitSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

ExitSignals::~ExitSignals() {
  state_->restore();
  signal_pipe.store(-1);
  // The pipe is non-blocking: when it is full this byte is lost, but the reader is awake anyway
  // and sees `stopping`.
  state_->stopping = true;
  unsigned char stop = kStopByte;
  while (::write(state_->write_fd, &stop, 1) < 0 && errno == EINTR) {
  }
  (void)state_->reader.join();
  ::close(state_->read_fd);
  ::close(state_->write_fd);
}

}  // namespace hesk::app
