#pragma once
// A loopback port that refuses connections: the socket is bound (so nothing else can take the
// port while this object lives) but never listens, so every connect meets a reset.

#include <string>
#include <string_view>

namespace test_http {

class RefusedPort {
 public:
  // Panics when no loopback port can be had.
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = {}) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_http
