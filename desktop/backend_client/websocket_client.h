#pragma once
// A WebSocket client for the notification channel: one connection over TCP ("ws") or TLS
// ("wss"), driven by the calling thread. Every wait ends at a deadline on the caller's Clock or
// when the caller's token is cancelled, so a silent server never holds the caller for good.
// The opening handshake carries only Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key: any credential travels inside the address.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

// The system's CA bundle (Debian's ca-certificates): the roots "wss" servers are checked against.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// What the client takes from an address. Errors never repeat the address: it can carry a
// credential.
struct WsAddress {
  bool tls = false;
  std::string host;         // as written, IPv6 with its brackets
  std::string port;         // given or the scheme's default
  std::string target;       // path and query, "/" when none
  std::string host_header;  // host, and ":port" when the address names one
};
support::Result<WsAddress> parse_ws_address(std::string_view url);

struct WsOptions {
  std::shared_ptr<support::Clock> clock;  // the caller's waits on a connection; null: the real clock
  // The connect and write deadlines; null: `clock`.
  std::shared_ptr<support::Clock> network_clock;
  support::Duration connect_timeout = std::chrono::seconds(10);
  std::string ca_file = kSystemCaBundle;  // empty: none
  std::string extra_ca_pem;               // a further trusted root (tests)
};

struct WsEvent {
  enum class Kind { Text, Binary, Due, Closed, Cancelled };
  Kind kind = Kind::Due;
  std::string data;  // Text and Binary: the message; Closed: why
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next message, or Due when `until` passes first, Closed when the connection ends (the
  // server's close included), Cancelled when `cancel` is. A message still arriving at Due is
  // kept for the next call.
  virtual WsEvent next(support::SteadyTime until, const support::CancellationToken& cancel) = 0;
  // Writes one text message, waiting at most `timeout` on the network clock.
  virtual support::Result<> send_text(std::string_view text, support::Duration timeout) = 0;
  // When the last frame of any kind (control frames included) arrived, or the connection opened.
  virtual support::SteadyTime last_frame_at() const = 0;
};

// Connects and completes the opening handshake within `options.connect_timeout`. Errors: the
// address's ("unsupported WebSocket scheme", ...), the network's, the TLS layer's, the
// handshake's, "WebSocket connect timed out" and "WebSocket connect cancelled".
support::Result<std::unique_ptr<WsConnection>> ws_connect(std::string_view url, const WsOptions& options,
                                                          const support::CancellationToken& cancel = {});

}  // namespace hesk::backend_client
