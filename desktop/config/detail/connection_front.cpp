#include "desktop/config/detail/connection_front.h"

#include "desktop/config/log_targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/base/catch_all.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"

namespace hesk::config::detail {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 4096;
// Every window loads its pages from this address.
constexpr std::string_view kPageAddress = "127.0.0.1";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\nrequest header fields too large\n";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\nrequest body too large\n";
constexpr std::string_view kLengthRequired =
    "HTTP/1.1 411 Length Required\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 38\r\nConnection: close\r\n\r\na request body needs a Content-Length\n";
constexpr std::string_view kBadLength =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\nmalformed Content-Length header\n";

struct Connection {
  int fd = -1;
  std::string ip;
  int port = 0;
  std::string buffer;  // read and not yet handed on: part of a request, or a pipelined next one
  std::string head;    // the request being answered: its head and the body collected with it
  std::size_t head_given = 0;
  std::size_t requests = 0;
  std::size_t max_requests = 0;
  std::size_t expected = 0;  // once a head with a body is in: the bytes of the whole request
  bool read_past_head = false;
  std::shared_ptr<HeldConnection::State> hold;  // set while held
  std::size_t backlog_limit = 0;
  std::shared_ptr<Waker> waker;
  bool write_armed = false;  // the deadline runs for queued bytes of a held connection
  // Set by the deadline, which also shuts the socket down so that a blocked write returns.
  std::atomic<bool> expired{false};
  support::TimerHandle deadline;

  void arm(support::Clock& clock, support::Duration within) {
    expired = false;
    deadline = clock.schedule(clock.now() + within, [this] {
      expired = true;
      ::shutdown(fd, SHUT_RDWR);
    });
  }
};

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

enum class BodyRule { none, length, no_length, bad_length };

struct DeclaredBody {
  BodyRule rule = BodyRule::none;
  std::size_t length = 0;
};

// What the head says of a body: a Content-Length (every copy the same), a transfer coding (which
// is refused, since the page's requests always carry a length), or nothing.
DeclaredBody declared_body(std::string_view head) {
  DeclaredBody out;
  std::optional<std::size_t> length;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    at = end;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (same_name(name, "Transfer-Encoding")) return {BodyRule::no_length, 0};
    if (!same_name(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18) return {BodyRule::bad_length, 0};
    std::size_t n = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return {BodyRule::bad_length, 0};
      n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (length && *length != n) return {BodyRule::bad_length, 0};
    length = n;
  }
  if (length && *length > 0) out = {BodyRule::length, *length};
  return out;
}

}  // namespace

ssize_t RequestConnection::read(char* out, std::size_t size) {
  Connection& c = connection_;
  if (c.head_given >= c.head.size()) {
    c.read_past_head = true;
    return -1;
  }
  std::size_t n = std::min(size, c.head.size() - c.head_given);
  std::memcpy(out, c.head.data() + c.head_given, n);
  c.head_given += n;
  return static_cast<ssize_t>(n);
}

bool RequestConnection::head_left() const { return connection_.head_given < connection_.head.size(); }

ssize_t RequestConnection::write(const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    if (connection_.expired) return -1;
    ssize_t n = ::send(connection_.fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

bool RequestConnection::timed_out() const { return connection_.expired; }
bool RequestConnection::read_past_head() const { return connection_.read_past_head; }
bool RequestConnection::last_request() const { return connection_.requests >= connection_.max_requests; }
int RequestConnection::socket() const { return connection_.fd; }
const std::string& RequestConnection::remote_ip() const { return connection_.ip; }
int RequestConnection::remote_port() const { return connection_.port; }
bool RequestConnection::held() const { return connection_.hold != nullptr; }

HeldConnection RequestConnection::hold() {
  Connection& c = connection_;
  if (!c.hold) {
    c.hold = std::make_shared<HeldConnection::State>();
    c.hold->backlog_limit = c.backlog_limit;
    c.hold->waker = c.waker;
  }
  return HeldConnection(c.hold);
}

struct ConnectionFront::Impl {
  FrontLimits limits;
  std::shared_ptr<support::Clock> clock;
  AnswerRequest answer;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::uint16_t port = 0;

  // Owned by the gate thread: connections waiting for a request, held connections, and the open
  // count per address.
  std::vector<std::unique_ptr<Connection>> waiting;
  std::vector<std::unique_ptr<Connection>> held;
  std::map<std::string, std::size_t> open_per_client;
  std::size_t open_total = 0;
  // Set while accepting rests after a failure; the timer ends the rest.
  bool accept_paused = false;
  std::atomic<bool> accept_rested{false};
  support::TimerHandle accept_rest;

  enum class Back { close, keep, hold };
  struct Returned {
    std::unique_ptr<Connection> connection;
    Back back;
  };

  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::unique_ptr<Connection>> work;  // complete requests for the workers
  std::set<Connection*> answering;               // taken by a worker
  std::vector<Returned> returned;                // back from a worker
  bool stopping = false;
  bool stopped = false;

  support::ThreadHandle gate_thread;
  std::vector<support::ThreadHandle> worker_threads;

  void close_connection(std::unique_ptr<Connection> c) {
    c->deadline.cancel();
    if (c->hold) {
      std::lock_guard lock(c->hold->mutex);
      c->hold->closed = true;
      c->hold->outgoing.clear();
    }
    ::close(c->fd);
    auto it = open_per_client.find(c->ip);
    if (it != open_per_client.end() && --it->second == 0) open_per_client.erase(it);
    --open_total;
    // A descriptor came free, so a pending connection can be taken now.
    if (accept_paused) resume_accepting();
  }

  void pause_accepting(int error) {
    support::log::warn(
        kConfigLog,
        fmt::format("[assets] cannot accept connections ({}), resting the listener for {} ms", std::strerror(error),
                    std::chrono::duration_cast<std::chrono::milliseconds>(limits.accept_backoff).count()));
    accept_paused = true;
    accept_rested = false;
    accept_rest = clock->schedule(clock->now() + limits.accept_backoff, [this] {
      accept_rested = true;
      waker->wake();
    });
  }

  void resume_accepting() {
    accept_paused = false;
    accept_rest.cancel();
  }

  // Writes `answer` without waiting and closes the connection.
  void refuse(std::unique_ptr<Connection>& c, std::string_view answer, std::string_view what) {
    support::log::debug(kConfigLog, fmt::format("[assets] request {} from {} refused", what, c->ip));
    (void)::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_connection(std::move(c));
  }

  // Hands a complete request on, refuses a malformed or oversized one; false while it is still
  // coming.
  bool take_head(std::unique_ptr<Connection>& c) {
    if (c->expected == 0) {
      std::size_t end = c->buffer.find(kHeadEnd);
      if (end == std::string::npos || end + kHeadEnd.size() > limits.max_head_bytes) {
        if (c->buffer.size() < limits.max_head_bytes) return false;
        support::log::debug(kConfigLog, fmt::format("[assets] request head from {} over {} bytes refused", c->ip,
                                                    limits.max_head_bytes));
        (void)::send(c->fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close_connection(std::move(c));
        return true;
      }
      std::size_t head_size = end + kHeadEnd.size();
      c->expected = head_size;
      if (limits.max_body_bytes > 0) {
        DeclaredBody body = declared_body(std::string_view(c->buffer).substr(0, head_size));
        if (body.rule == BodyRule::no_length) {
          refuse(c, kLengthRequired, "with a body of no length");
          return true;
        }
        if (body.rule == BodyRule::bad_length) {
          refuse(c, kBadLength, "with a malformed length");
          return true;
        }
        if (body.length > limits.max_body_bytes) {
          refuse(c, kBodyTooLarge, "with an oversized body");
          return true;
        }
        c->expected += body.length;
      }
    }
    if (c->buffer.size() < c->expected) return false;
    c->deadline.cancel();
    if (c->expired) {
      close_connection(std::move(c));
      return true;
    }
    c->head = c->buffer.substr(0, c->expected);
    c->buffer.erase(0, c->expected);
    c->expected = 0;
    c->head_given = 0;
    ++c->requests;
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(c));
    }
    work_ready.notify_one();
    return true;
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The pending connection stays readable on the listener, so polling it again at once
        // would only spin until a descriptor comes free.
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause_accepting(errno);
        return;
      }
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::size_t room = limits.max_connections;
      if (std::string_view(ip) != kPageAddress) room -= std::min(room, limits.kept_for_pages);
      if (open_total >= room) {
        support::log::debug(kConfigLog,
                            fmt::format("[assets] {} connections open, closing a new one from {}", open_total, ip));
        ::close(fd);
        continue;
      }
      std::size_t& open = open_per_client[ip];
      if (open >= limits.max_connections_per_client) {
        support::log::debug(kConfigLog,
                            fmt::format("[assets] {} has {} connections open, closing a new one", ip, open));
        ::close(fd);
        continue;
      }
      ++open;
      ++open_total;
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->ip = ip;
      c->port = ntohs(peer.sin_port);
      c->max_requests = limits.max_requests_per_connection;
      c->backlog_limit = limits.max_held_backlog;
      c->waker = waker;
      c->arm(*clock, limits.read_deadline);
      waiting.push_back(std::move(c));
    }
  }

  // Reads what one waiting connection has; false when it is to be dropped from `waiting`.
  bool read_some(std::unique_ptr<Connection>& c) {
    char chunk[kReadChunk];
    std::size_t want = c->expected > 0 ? c->expected : limits.max_head_bytes;
    std::size_t room = want - std::min(want, c->buffer.size());
    ssize_t n = ::recv(c->fd, chunk, std::min(sizeof chunk, std::max<std::size_t>(room, 1)), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      close_connection(std::move(c));
      return false;
    }
    c->buffer.append(chunk, static_cast<std::size_t>(n));
    return !take_head(c);
  }

  // A connection that carries its next request: waits for its head (or hands on one already in).
  void wait_for_next(std::unique_ptr<Connection> c) {
    c->head.clear();
    c->read_past_head = false;
    c->arm(*clock, limits.read_deadline);
    if (!take_head(c)) waiting.push_back(std::move(c));
  }

  // Writes what a held connection has queued; false when it left `held` (closed, or back to
  // waiting for a request).
  bool serve_held(std::unique_ptr<Connection>& c, short revents) {
    HeldConnection::State& h = *c->hold;
    std::unique_lock lock(h.mutex);
    bool gone = (revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 || c->expired || h.close_asked;
    bool progressed = false;
    while (!gone && !h.outgoing.empty()) {
      ssize_t n = ::send(c->fd, h.outgoing.data(), h.outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        gone = true;
        break;
      }
      h.outgoing.erase(0, static_cast<std::size_t>(n));
      progressed = true;
    }
    if (gone) {
      lock.unlock();
      close_connection(std::move(c));
      return false;
    }
    if (!h.outgoing.empty()) {
      // Bytes that wait too long mean a peer that stopped reading.
      if (progressed || !c->write_armed) {
        c->arm(*clock, limits.answer_deadline);
        c->write_armed = true;
      }
      return true;
    }
    c->deadline.cancel();
    c->write_armed = false;
    if (!h.finished) return true;
    bool keep = h.keep_alive && c->requests < c->max_requests;
    h.closed = true;  // the connection goes on without this owner
    lock.unlock();
    c->hold.reset();
    if (keep) {
      wait_for_next(std::move(c));
    } else {
      close_connection(std::move(c));
    }
    return false;
  }

  void take_returned() {
    std::vector<Returned> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
    }
    for (auto& [c, how] : back) {
      switch (how) {
        case Back::close: close_connection(std::move(c)); break;
        case Back::keep: wait_for_next(std::move(c)); break;
        case Back::hold:
          if (serve_held(c, 0)) held.push_back(std::move(c));
          break;
      }
    }
  }

  void gate_loop() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      fds.clear();
      fds.push_back({wake_read, POLLIN, 0});
      if (accept_rested.exchange(false)) resume_accepting();
      // A resting listener keeps its entry (poll skips a negative descriptor), so the others line up.
      fds.push_back({accept_paused ? -1 : listen_fd, POLLIN, 0});
      for (const auto& c : waiting) fds.push_back({c->fd, POLLIN, 0});
      for (const auto& c : held) {
        short events = POLLRDHUP;
        std::lock_guard lock(c->hold->mutex);
        if (!c->hold->outgoing.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        support::log::error(kConfigLog, fmt::format("[assets] poll failed: {}", std::strerror(errno)));
        break;
      }
      // The wake pipe is emptied before the held connections are looked at: a wake written while
      // they are served (an owner finishing its answer) then stays for the next poll instead of
      // being drained unseen, which would leave that connection unread until its deadline.
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wake_read, drain, sizeof drain) > 0) {
        }
      }
      // Connections are served before new ones are added, so the poll entries still line up.
      std::vector<std::unique_ptr<Connection>> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i + 2].revents == 0) {
          still.push_back(std::move(waiting[i]));
        } else if (read_some(waiting[i])) {
          still.push_back(std::move(waiting[i]));
        }
      }
      std::size_t held_at = waiting.size() + 2;
      waiting = std::move(still);
      // Every held connection is looked at: a wake may mean its owner queued bytes or finished.
      std::vector<std::unique_ptr<Connection>> still_held;
      std::vector<std::unique_ptr<Connection>> current_held = std::move(held);
      held.clear();
      for (std::size_t i = 0; i < current_held.size(); ++i) {
        if (serve_held(current_held[i], fds[held_at + i].revents)) still_held.push_back(std::move(current_held[i]));
      }
      held = std::move(still_held);
      if (fds[0].revents != 0) take_returned();
      if (fds[1].revents != 0) accept_all();
    }
    accept_rest.cancel();
    for (auto& c : waiting) close_connection(std::move(c));
    waiting.clear();
    for (auto& c : held) {
      // What an owner queued before the stop (the end of a stream) goes out if the socket takes it.
      std::unique_lock lock(c->hold->mutex);
      if (!c->hold->outgoing.empty()) {
        (void)::send(c->fd, c->hold->outgoing.data(), c->hold->outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      lock.unlock();
      close_connection(std::move(c));
    }
    held.clear();
  }

  void worker_loop() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [this] { return stopping || !work.empty(); });
        if (stopping) return;
        c = std::move(work.front());
        work.pop_front();
        answering.insert(c.get());
      }
      c->arm(*clock, limits.answer_deadline);
      RequestConnection request(*c);
      bool keep = support::run_catching(false, [&] { return answer(request); });
      c->deadline.cancel();
      Back back = Back::close;
      if (c->hold && !c->expired) {
        back = Back::hold;
      } else if (keep && !c->expired && !c->read_past_head && c->requests < c->max_requests) {
        back = Back::keep;
      }
      {
        std::lock_guard lock(mutex);
        answering.erase(c.get());
        returned.push_back(Returned{std::move(c), back});
      }
      waker->wake();
    }
  }
};

ConnectionFront::ConnectionFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionFront::~ConnectionFront() { stop(); }

support::Result<std::unique_ptr<ConnectionFront>> ConnectionFront::start(std::uint16_t port, FrontLimits limits,
                                                                         std::shared_ptr<support::Clock> clock,
                                                                         AnswerRequest answer) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->clock = std::move(clock);
  impl->answer = std::move(answer);
  auto fail = [&](std::string_view what) {
    std::string text = fmt::format("asset server: {}: {}", what, std::strerror(errno));
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    if (impl->wake_read >= 0) ::close(impl->wake_read);
    if (impl->wake_write >= 0) ::close(impl->wake_write);
    return std::unexpected(text);
  };

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return fail("no socket");
  int on = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("could not bind 127.0.0.1");
  }
  if (::listen(impl->listen_fd, SOMAXCONN) != 0) return fail("could not listen");
  socklen_t length = sizeof address;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl->port = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("no wake pipe");
  impl->wake_read = pipe_fds[0];
  impl->wake_write = pipe_fds[1];
  impl->waker->fd = impl->wake_write;

  Impl* raw = impl.get();
  raw->gate_thread = support::spawn_thread("asset-http", [raw] { raw->gate_loop(); });
  for (std::size_t i = 0; i < limits.workers; ++i) {
    raw->worker_threads.push_back(
        support::spawn_thread("asset-http-" + std::to_string(i), [raw] { raw->worker_loop(); }));
  }
  return std::unique_ptr<ConnectionFront>(new ConnectionFront(std::move(impl)));
}

std::uint16_t ConnectionFront::port() const { return impl_->port; }

void ConnectionFront::stop() {
  if (!impl_) return;
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
    // A worker blocked on a slow reader returns once its socket is shut.
    for (Connection* c : impl.answering) ::shutdown(c->fd, SHUT_RDWR);
  }
  impl.work_ready.notify_all();
  impl.waker->wake();
  if (impl.gate_thread.joinable()) (void)impl.gate_thread.join();
  for (auto& worker : impl.worker_threads) {
    if (worker.joinable()) (void)worker.join();
  }
  for (auto& c : impl.work) impl.close_connection(std::move(c));
  impl.work.clear();
  for (auto& r : impl.returned) impl.close_connection(std::move(r.connection));
  impl.returned.clear();
  {
    // Owners of held connections may still call in; from now on their wakes go nowhere.
    std::lock_guard lock(impl.waker->mutex);
    impl.waker->fd = -1;
  }
  ::close(impl.listen_fd);
  ::close(impl.wake_read);
  ::close(impl.wake_write);
}

}  // namespace hesk::config::detail
