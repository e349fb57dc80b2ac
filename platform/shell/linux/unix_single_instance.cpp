#include "platform/shell/linux/unix_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/base/spawn_thread.h"
#include "support/json/value.h"

namespace hesk::platform::linux_shell {
namespace {

namespace json = support::json;

// The running instance's answer once it has taken a launch.
constexpr std::string_view kAccepted = "ok\n";
// A second launch tries again this often while the first holds the lock but is not listening
// yet (it listens right after taking the lock).
constexpr std::chrono::milliseconds kConnectRetry{50};
// An idle server looks again this often, so even its wait has a bound.
constexpr int kIdleRecheckMs = 60'000;
// Launches read at once; a second launch sends its few hundred bytes at once, so a full house
// means peers that only connect.
constexpr std::size_t kMaxPeers = 32;

std::string errno_text() { return std::strerror(errno); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

support::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(fmt::format("the instance socket path {} is too long for a Unix socket", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Milliseconds left until `deadline` on `clock`, for poll; 0 once it has passed.
int ms_left(support::Clock& clock, support::SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kIdleRecheckMs));
}

bool wait_ready(int fd, short events, support::Clock& clock, support::SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, ms_left(clock, deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && clock.now() < deadline) continue;
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
}

bool write_all(int fd, std::string_view bytes, support::Clock& clock, support::SteadyTime deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, clock, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's end of writing, at most `limit` bytes; none on time-out or excess.
std::optional<std::string> read_to_end(int fd, std::size_t limit, support::Clock& clock, support::SteadyTime deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, clock, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::string launch_message(const std::vector<std::string>& arguments, const std::string& working_folder) {
  json::Value message = json::Object{};
  json::Value list = json::Array{};
  for (const std::string& argument : arguments) list.push_back(json::Value(argument));
  message["arguments"] = std::move(list);
  message["cwd"] = working_folder;
  return message.dump();
}

struct Launch {
  std::vector<std::string> arguments;
  std::string working_folder;
};

std::optional<Launch> parse_launch(const std::string& text) {
  auto parsed = json::Value::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Lookups only: a lookup that adds a missing key would move the members a reference points at.
  const json::Value* arguments = std::as_const(*parsed).find("arguments");
  const json::Value* cwd = std::as_const(*parsed).find("cwd");
  if (!arguments || !cwd || !arguments->is_array() || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const json::Value& argument : *arguments->get_array()) {
    if (!argument.is_string()) return std::nullopt;
    launch.arguments.push_back(*argument.get_string());
  }
  launch.working_folder = *cwd->get_string();
  return launch;
}

// The running instance's reply once it took the launch.
support::Result<std::string> hand_over(const std::filesystem::path& socket_path, const ClaimOptions& options,
                                       support::Clock& clock) {
  TRY_ASSIGN(sockaddr_un address, socket_address(socket_path));
  const support::SteadyTime deadline = clock.now() + kHandOverLimit;
  for (;;) {
    // Non-blocking: a connect to an instance that takes no connections (its queue is full) would
    // otherwise wait in the system with no bound; here it fails and is tried again until the limit.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(fmt::format("could not make a socket: {}", errno_text()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int failed = errno;  // before the text is made, which may change it
      const std::string why = errno_text();
      // The running instance takes the lock before it listens; give it that moment.
      const bool again = failed == ECONNREFUSED || failed == ENOENT || failed == EINTR || failed == EAGAIN;
      if (again && clock.now() < deadline) {
        clock.sleep_until(std::min(deadline, clock.now() + kConnectRetry));
        continue;
      }
      return std::unexpected(fmt::format("the running instance does not answer at {}: {}", socket_path.native(), why));
    }
    if (!write_all(fd.get(), launch_message(options.arguments, options.working_folder), clock, deadline)) {
      // A peer that closes unread (it refused us) can end the connection while we still write.
      if (errno == EPIPE || errno == ECONNRESET) {
        return std::unexpected(std::string("the running instance refused the launch"));
      }
      return std::unexpected(std::string("the running instance did not take the launch"));
    }
    ::shutdown(fd.get(), SHUT_WR);
    auto answer = read_to_end(fd.get(), kAccepted.size() + kMaxLaunchReply, clock, deadline);
    if (!answer || !answer->starts_with(kAccepted)) {
      return std::unexpected(std::string("the running instance refused the launch"));
    }
    return answer->substr(kAccepted.size());
  }
}

}  // namespace

support::Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("could not make the folder {}: {}", folder.native(), errno_text()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("could not look at the folder {}: {}", folder.native(), errno_text()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder (a link or a file is in its place)", folder.native()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("the folder {} belongs to another user", folder.native()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("could not make the folder {} private: {}", folder.native(), errno_text()));
  }
  return {};
}

struct UnixSingleInstance::State : std::enable_shared_from_this<State> {
  std::filesystem::path socket_path;
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  Fd tick_read;  // a peer's deadline passed
  Fd tick_write;
  std::shared_ptr<support::Clock> clock;
  PeerCheck accept_peer;
  std::mutex mutex;
  std::vector<SecondInstanceHandler> handlers;
  LaunchReply reply;
  support::MainThread* main_thread = nullptr;
  support::ThreadHandle server;

  // A connected peer whose launch is still coming. Every peer is read in the same poll, so one
  // that sends nothing holds only its own slot until its deadline.
  struct Peer {
    Fd fd;
    std::string text;
    std::atomic<bool> expired{false};
    support::TimerHandle deadline;  // last member: cancelled before the flag it sets goes
  };

  void serve_loop() {
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_read.get(), POLLIN, 0});
      fds.push_back({tick_read.get(), POLLIN, 0});
      // A full house waits for a slot before it takes another peer.
      fds.push_back({listener.get(), static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
      for (const auto& peer : peers) fds.push_back({peer->fd.get(), POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), kIdleRecheckMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        char drain[64];
        while (::read(tick_read.get(), drain, sizeof drain) > 0) {
        }
      }
      std::vector<std::unique_ptr<Peer>> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        bool keep = !peers[i]->expired;
        if (keep && fds[i + 3].revents != 0) keep = read_peer(*peers[i]);
        if (keep) still.push_back(std::move(peers[i]));
      }
      peers = std::move(still);
      if (fds[2].revents & POLLIN) accept_peers(peers);
    }
  }

  void accept_peers(std::vector<std::unique_ptr<Peer>>& peers) {
    while (peers.size() < kMaxPeers) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
      // Another user's process is closed unread.
      if (!accept_peer(static_cast<unsigned>(credentials.uid))) continue;
      auto peer = std::make_unique<Peer>();
      peer->fd = std::move(fd);
      Peer* raw = peer.get();
      int tick = tick_write.get();
      peer->deadline = clock->schedule(clock->now() + kHandOverLimit, [raw, tick] {
        raw->expired = true;
        const char byte = 0;
        while (::write(tick, &byte, 1) < 0 && errno == EINTR) {
        }
      });
      peers.push_back(std::move(peer));
    }
  }

  // Reads what the peer has; false once it is done with (taken, refused or gone).
  bool read_peer(Peer& peer) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return false;
      if (n == 0) break;
      peer.text.append(buffer, static_cast<std::size_t>(n));
      if (peer.text.size() > kMaxLaunchMessage) return false;
    }
    auto launch = parse_launch(peer.text);
    if (!launch) return false;
    std::string answer(kAccepted);
    LaunchReply reply_now;
    {
      std::lock_guard lock(mutex);
      reply_now = reply;
    }
    if (reply_now) answer += reply_now(launch->arguments).substr(0, kMaxLaunchReply);
    // A few kilobytes into an empty socket buffer: they go at once or the peer is gone.
    (void)::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    deliver(std::move(*launch));
    return false;
  }

  void deliver(Launch launch) {
    std::lock_guard lock(mutex);
    if (!main_thread) return;
    // Handlers are read when the post runs: the program registers its own after it serves.
    (void)main_thread->post("single_instance.second_launch", [self = shared_from_this(), launch = std::move(launch)] {
      std::vector<SecondInstanceHandler> now;
      {
        std::lock_guard lock(self->mutex);
        now = self->handlers;
      }
      for (auto& handler : now) handler(launch.arguments, launch.working_folder);
    });
  }
};

support::Result<Claimed> UnixSingleInstance::claim(ClaimOptions options) {
  TRY(ensure_private_folder(options.folder));
  std::shared_ptr<support::Clock> clock = options.clock ? options.clock : support::real_clock();
  const std::filesystem::path socket_path = options.folder / kInstanceSocketName;
  const std::filesystem::path lock_path = options.folder / kInstanceLockName;
  TRY_ASSIGN(sockaddr_un address, socket_address(socket_path));

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(fmt::format("could not open {}: {}", lock_path.native(), errno_text()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return std::unexpected(fmt::format("could not lock {}: {}", lock_path.native(), errno_text()));
    }
    auto delivered = hand_over(socket_path, options, *clock);
    if (!delivered) return Claimed(HandedOver{delivered.error(), {}});
    return Claimed(HandedOver{std::nullopt, std::move(*delivered)});
  }

  // We hold the lock, so any socket here is a dead instance's.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("could not remove the stale socket {}: {}", socket_path.native(), errno_text()));
  }
  auto state = std::make_shared<State>();
  state->socket_path = socket_path;
  state->clock = clock;
  const unsigned self = static_cast<unsigned>(::geteuid());
  state->accept_peer =
      options.accept_peer ? std::move(options.accept_peer) : [self](unsigned uid) { return uid == self; };
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return std::unexpected(fmt::format("could not make a socket: {}", errno_text()));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener.get(), 16) != 0) {
    return std::unexpected(fmt::format("could not listen at {}: {}", socket_path.native(), errno_text()));
  }
  (void)::chmod(socket_path.c_str(), 0600);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("could not make a pipe: {}", errno_text()));
  }
  state->wake_read = Fd(wake[0]);
  state->wake_write = Fd(wake[1]);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("could not make a pipe: {}", errno_text()));
  }
  state->tick_read = Fd(wake[0]);
  state->tick_write = Fd(wake[1]);
  state->lock = std::move(lock);
  return Claimed(std::make_shared<UnixSingleInstance>(std::move(state)));
}

UnixSingleInstance::UnixSingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}

UnixSingleInstance::~UnixSingleInstance() {
  if (state_->server.joinable()) {
    const char stop = 0;
    while (::write(state_->wake_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    (void)state_->server.join();
  }
  state_->listener.reset();
  ::unlink(state_->socket_path.c_str());
}

void UnixSingleInstance::on_second_instance(SecondInstanceHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers.push_back(std::move(handler));
}

void UnixSingleInstance::set_reply(LaunchReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
}

void UnixSingleInstance::serve(support::MainThread& main_thread) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->main_thread) return;
    state_->main_thread = &main_thread;
  }
  State* state = state_.get();
  state_->server = support::spawn_thread("single-instance", [state] { state->serve_loop(); });
}

const std::filesystem::path& UnixSingleInstance::socket_path() const { return state_->socket_path; }

}  // namespace hesk::platform::linux_shell
