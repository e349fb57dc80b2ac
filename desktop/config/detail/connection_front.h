#pragma once
// The socket side of the asset server: it accepts on 127.0.0.1, collects each request head (and
// a bounded body) on one thread that waits on every connection at once, and hands only complete
// requests to a small pool of workers. An idle, trickling or oversized request therefore never
// holds a worker, and every wait is a deadline on the injected clock. A worker may hold a
// connection for an answer that comes later or never ends (an event stream); the same thread
// then writes it without blocking, so a held connection holds no worker either.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/config/detail/held_connection.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::config::detail {

struct FrontLimits {
  std::size_t max_head_bytes = 0;              // request line and headers; more answers 431
  support::Duration read_deadline{};           // for a whole head, from opening or the last answer
  support::Duration answer_deadline{};         // for writing one answer
  std::size_t max_connections_per_client = 0;  // open at once from one address; more are closed
  // Open at once in all, kept below the process's descriptor limit; more are closed. The last
  // `kept_for_pages` of them only take connections from the windows' address, so sockets from
  // other loopback addresses never leave a fresh page without one.
  std::size_t max_connections = 0;
  std::size_t kept_for_pages = 0;
  // When accepting fails (out of descriptors), the listener rests this long or until a
  // connection closes, instead of waking at once for the same pending connection.
  support::Duration accept_backoff{};
  std::size_t workers = 0;  // answers written at once
  std::size_t max_requests_per_connection = 0;
  // A request body up to this size is collected with its head; a larger one answers 413, and a
  // body without a length 411. 0: bodies are never read (the bytes after a head stay unread).
  std::size_t max_body_bytes = 0;
  // Bytes a held connection may have queued and unwritten; past it the connection is closed.
  std::size_t max_held_backlog = 0;
};

struct Connection;

// One request as a worker sees it: the head the gate collected, and the socket to answer on.
class RequestConnection {
 public:
  explicit RequestConnection(Connection& connection) : connection_(connection) {}

  // Gives out the head and the body collected with it, then nothing.
  ssize_t read(char* out, std::size_t size);
  bool head_left() const;
  // Writes all of `data`, or fails (-1) once the peer is gone or the answer deadline passed.
  ssize_t write(const char* data, std::size_t size);
  bool timed_out() const;
  // The parser wanted more than the head: whatever follows cannot be trusted as a next request.
  bool read_past_head() const;
  // This is the last request the connection may carry.
  bool last_request() const;
  // Takes the connection from the worker: once the answer function returns, the front keeps it
  // open for the owner of the returned handle, and what the worker wrote is the owner's business.
  HeldConnection hold();
  bool held() const;

  int socket() const;
  const std::string& remote_ip() const;
  int remote_port() const;

 private:
  Connection& connection_;
};

// Writes one answer; true when the connection may carry another request.
using AnswerRequest = std::function<bool(RequestConnection&)>;

class ConnectionFront {
 public:
  // Binds 127.0.0.1 (`port` 0: the system picks one) and listens before it returns.
  static support::Result<std::unique_ptr<ConnectionFront>> start(std::uint16_t port, FrontLimits limits,
                                                                 std::shared_ptr<support::Clock> clock,
                                                                 AnswerRequest answer);
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection and waits for all threads; idempotent.
  void stop();

  struct Impl;

 private:
  explicit ConnectionFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hesk::config::detail
