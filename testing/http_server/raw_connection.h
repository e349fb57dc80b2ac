#pragma once
// One client TCP connection to 127.0.0.1, driven by hand: a test sends any bytes (a head left
// unfinished, a header too many) and reads whatever the server answers, in pieces or until it
// closes. Every read waits in real time only up to a bound, as a failure guard.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_http {

class RawConnection {
 public:
  // Connects at once; connected() says whether it worked. `from` is the loopback address the
  // connection comes from (host order, such as 127.0.0.2), so a test can play several clients.
  explicit RawConnection(std::uint16_t port, std::uint32_t from = 0x7f000001);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // All of `bytes`; false when the server no longer takes them.
  bool send(std::string_view bytes);
  void close();

  // Reads what arrives next into received(), waiting up to `bound`; false when the server closed
  // the connection or nothing came.
  bool read_more(std::chrono::steady_clock::duration bound);
  // Reads until the server closes, up to `bound`; true when it did.
  bool wait_closed(std::chrono::steady_clock::duration bound);
  bool closed_by_server() const { return closed_by_server_; }

  // The bytes read so far that the test has not taken; it may erase what it consumed.
  std::string& received() { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_server_ = false;
  std::string received_;
};

}  // namespace test_http
