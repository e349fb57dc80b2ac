#pragma once
// A WebSocket server for tests on 127.0.0.1 with a port chosen by the system, plain or over TLS
// with a test identity. Each connection gets the scripted frames after its handshake; a test
// can send more to the newest connection, close it or drop it, have the upgrade refused, and
// read back the handshakes and the text messages received.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http_server/tls_identity.h"

namespace test_ws {

inline constexpr std::chrono::seconds kRealWaitBound{10};

struct Frame {
  enum class Kind { Text, Binary, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;

  static Frame text(std::string data) { return {Kind::Text, std::move(data)}; }
  static Frame binary(std::string data) { return {Kind::Binary, std::move(data)}; }
  static Frame close() { return {Kind::Close, {}}; }  // a close frame, code 1000
  static Frame drop() { return {Kind::Drop, {}}; }    // the TCP connection cut
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class FakeWebSocketServer {
 public:
  FakeWebSocketServer();
  explicit FakeWebSocketServer(const test_http::TlsIdentity& tls);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path>" ("wss://" with TLS).
  std::string url(std::string_view path = "/") const;

  // Answers the next upgrades with 403 instead.
  void refuse_upgrade(bool refuse);
  // Frames sent to every later connection right after its handshake.
  void on_connect(std::vector<Frame> frames);
  // Sends to the newest open connection (queued behind what it is still sending).
  void send(Frame frame);

  std::size_t connection_count() const;        // handshakes accepted
  std::size_t closed_count() const;            // accepted connections that have ended
  std::vector<HeaderList> handshakes() const;  // every upgrade request's headers, refused ones too
  std::vector<std::string> received() const;   // text messages, all connections, in order

  bool wait_for_connections(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;
  bool wait_for_received(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;
  bool wait_for_handshakes(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_ws
