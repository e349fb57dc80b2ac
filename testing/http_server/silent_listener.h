#pragma once
// A TCP listener on 127.0.0.1 that accepts connections, keeps what they send and never writes a
// byte: a server that never answers, below HTTP (a TLS handshake with it never completes
// either). What arrived shows the request exactly as it went on the wire.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/spawn_thread.h"
#include "testing/http_server/gate.h"

namespace test_http {

class SilentListener {
 public:
  // Panics when no loopback port can be had.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = {}, std::string_view scheme = "http") const;

  std::size_t accepted() const;
  bool wait_accepted(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;

  // The bytes received so far on the `index`-th accepted connection (empty if there is none).
  std::string received(std::size_t index) const;
  // Waits until some connection has received bytes containing `needle`.
  bool wait_received(std::string_view needle, std::chrono::milliseconds bound = kRealWaitBound) const;

  // Closes the listener and every accepted connection.
  void stop();

 private:
  void accept_loop();

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;
  support::ThreadHandle thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  struct Connection {
    int fd = -1;
    std::string bytes;
  };
  std::vector<Connection> connections_;
  bool stopped_ = false;
};

}  // namespace test_http
