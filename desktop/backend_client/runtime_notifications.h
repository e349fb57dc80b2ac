#pragma once
// The runtime notification channel: a long-running task that asks the backend service where the
// notification WebSocket is, keeps a connection to it, and turns each recognised server event
// into a UI event of the same name after bringing up the status bar. Any failure starts over
// with a back-off (5, 10, 20, 40, 60, 60... s). Neither the shared secret nor the WebSocket
// address, which can carry a credential, ever goes into a log line.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/websocket_client.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/runtime/cancellation.h"
#include "support/runtime/worker_pool.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kNotifyInitialBackoff{5};
inline constexpr std::chrono::seconds kNotifyBackoffCap{60};
inline constexpr std::chrono::seconds kNotifyMissingAddressRetry{30};
inline constexpr std::chrono::seconds kNotifyPingPeriod{30};
// A backend that never answers must not stall the channel for good; the backend is local, so an
// answer takes far less than this.
inline constexpr std::chrono::seconds kNotifyConfigTimeout{10};
// TCP, TLS and the opening handshake together.
inline constexpr std::chrono::seconds kNotifyConnectTimeout{10};
// A connection that sends nothing, not even our pings' answers, for two ping periods is dead
// even though the socket has not noticed.
inline constexpr auto kNotifySilenceLimit = 2 * kNotifyPingPeriod;
// How long one ping may take to write.
inline constexpr std::chrono::seconds kNotifyPingWriteTimeout{10};

struct RuntimeNotificationConfig {
  std::optional<std::string> notifications_ws_url;  // null and absent alike: no address

  static support::json::RecordDescriptor<RuntimeNotificationConfig> describe();
};

// GET "{base}/v1/runtime/notifications/config" with the bearer secret, 10 s; the status is not
// looked at. Errors: "runtime notification config failed: {}", "parse runtime notification
// config: {}".
support::Result<RuntimeNotificationConfig> fetch_runtime_notification_config(const support::http::HttpClient& client,
                                                                             const BackendEndpoint& endpoint);

// The parts of the shell the channel touches (fake/fake_notification_host.h for tests).
class NotificationHost {
 public:
  virtual ~NotificationHost() = default;
  // Brings the existing status-bar window to the screen.
  virtual support::Result<> present_status_bar(std::string_view reason) = 0;
  // Emits a UI event to every window.
  virtual support::Result<> emit(std::string_view event, const support::json::Value& payload) = 0;
};

// One text frame from the notification server: forwarded, logged or dropped.
void handle_server_message(std::string_view text, NotificationHost& host);

// Success for "wss://", and for "ws://" only to this machine: a plain connection elsewhere would
// carry the address's credential in the clear.
support::Result<> require_secure_ws(std::string_view url);

struct NotificationServices {
  std::shared_ptr<support::Clock> clock;   // the channel's waits; null: the real clock
  support::http::HttpServices http;        // the config client's; a null clock takes `clock`
  WsOptions ws;                            // its `clock` is replaced by `clock`
  std::shared_ptr<NotificationHost> host;  // required
};

// The task body: loops until `stop` is cancelled.
void run_runtime_notifications(NotificationServices services, const BackendEndpoint& endpoint,
                               const support::CancellationToken& stop);

// Starts the channel's task on an executor; starting a new one (after a backend restart) stops
// the one before, which would otherwise keep retrying a dead backend.
class RuntimeNotificationChannel {
 public:
  RuntimeNotificationChannel(support::WorkerPool& executor, NotificationServices services);
  ~RuntimeNotificationChannel();
  RuntimeNotificationChannel(const RuntimeNotificationChannel&) = delete;
  RuntimeNotificationChannel& operator=(const RuntimeNotificationChannel&) = delete;

  void start(const BackendEndpoint& endpoint);
  void stop();

 private:
  support::WorkerPool& executor_;
  NotificationServices services_;
  std::mutex mutex_;
  std::optional<support::CancellationSource> current_;
};

}  // namespace hesk::backend_client
