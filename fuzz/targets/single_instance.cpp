// The single-instance hand-off as the running instance receives it: each input is what a later
// launch sends over the instance's socket. An input the instance takes ("ok" answered) reaches
// the handler on the main thread exactly once; one it refuses reaches nothing.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/shell/linux/unix_single_instance.h"
#include "support/events/fake_main_thread.h"

namespace {

using hesk::platform::linux_shell::UnixSingleInstance;

// A bound on real waits for the instance's server thread, which answers in microseconds; a
// wedged server shows as the engine's time-out.
constexpr std::chrono::seconds kRealBound{5};

// The engine's own alarm (SIGALRM every timeout/2+1 seconds, for its time-out check) lands on this
// thread and interrupts whatever call it is in; each call here is tried again, so only the
// instance's answer (or its absence within the bound) decides the outcome.
template <class Call>
auto retried(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

struct Instance {
  tolvane_fuzz::ScratchFolder folder;
  support::FakeMainThread main_thread;
  std::shared_ptr<UnixSingleInstance> running;
  std::size_t received = 0;

  Instance() {
    auto claimed = UnixSingleInstance::claim({.folder = folder.path() / "instance",
                                              .arguments = {"hesk_desktop"},
                                              .working_folder = "/",
                                              .clock = nullptr,
                                              .accept_peer = nullptr});
    FUZZ_CHECK(claimed.has_value());
    FUZZ_CHECK(std::holds_alternative<std::shared_ptr<UnixSingleInstance>>(*claimed));
    running = std::get<std::shared_ptr<UnixSingleInstance>>(*claimed);
    running->on_second_instance([this](const std::vector<std::string>&, const std::string&) { ++received; });
    running->serve(main_thread);
  }
};

// Sends the bytes as one launch and returns the instance's answer.
std::string hand_over(const Instance& instance, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = instance.running->socket_path().string();
  FUZZ_CHECK(path.size() < sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A Unix socket interrupted while it waits for room in the backlog is still unconnected and
  // may connect again; one that got through meanwhile says so.
  const int connected =
      retried([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
  FUZZ_CHECK(connected == 0 || errno == EISCONN);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = retried([&] { return ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
    if (n <= 0) break;  // the instance may close a peer that sends too much
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + kRealBound;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    FUZZ_CHECK(retried([&] {
                 const auto left =
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                 return ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
               }) == 1);
    const ssize_t n = retried([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

FUZZ_ENTRY(single_instance)(const std::uint8_t* data, std::size_t size) {
  static Instance instance;
  instance.received = 0;
  const std::string answer = hand_over(instance, tolvane_fuzz::as_text(data, size));
  if (answer.starts_with("ok\n")) {
    FUZZ_CHECK(instance.main_thread.wait_for_pending(1, kRealBound));
    FUZZ_CHECK(instance.main_thread.run_pending() == 1);
    FUZZ_CHECK(instance.received == 1);
  } else {
    FUZZ_CHECK(answer.empty());
    FUZZ_CHECK(instance.main_thread.run_pending() == 0);
  }
  return 0;
}
