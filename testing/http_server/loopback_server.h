#pragma once
// An HTTP server for tests on 127.0.0.1 with a port chosen by the system. Each test registers
// its routes (method and exact path), reads back what was received, and stops the server at
// the end (the destructor does it too). Unknown routes answer 404 and are still recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server/gate.h"
#include "testing/http_server/recorded_request.h"
#include "testing/http_server/reply.h"
#include "testing/http_server/tls_identity.h"

namespace test_http {

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens at once; panics when no loopback port can be had.
  LoopbackServer();
  // The same over TLS with this identity: url() then starts with "https://".
  explicit LoopbackServer(const TlsIdentity& tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (or "https://...") followed by `path`.
  std::string url(std::string_view path = {}) const;

  // Routes; a later registration for the same method and path replaces the earlier one.
  // `path` is compared with the path as sent, before percent-decoding.
  void on(std::string method, std::string path, Handler handler);
  void reply(std::string method, std::string path, Reply reply);
  // Answers with the replies in turn; once they are used up, 500 "no scripted reply left".
  void script(std::string method, std::string path, std::vector<Reply> replies);

  // A new closed gate, opened by stop() at the latest.
  std::shared_ptr<Gate> gate();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;

  // Opens every gate, then stops listening and waits for every connection's thread.
  void stop();

  struct Impl;

 private:
  void start();

  std::unique_ptr<Impl> impl_;
};

}  // namespace test_http
