/*
 * Keeps a WebSocket to the notification server open and passes its recognised events to the host.
 * run_runtime_notifications repeats one cycle until cancelled: fetch the address, check it,
 * connect, serve the connection, wait, start again. serve_connection sends pings, watches for
 * silence and gives each text frame to handle_server_message, which calls the host.
 * RuntimeNotificationChannel runs that loop on the executor and keeps only the cancellation source
 * of the latest task, guarded by the mutex; the task works on its own copy of the services.
 */
#include "desktop/backend_client/runtime_notifications.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "support/http/url.h"
#include "support/log/log.h"

namespace hesk::backend_client {

namespace {

using support::json::Value;
namespace log = support::log;

// The names are matched exactly and go out unchanged as UI event names. The array size must equal
// the number of names: a larger size would leave empty entries, and a message with an empty type
// would then be forwarded.
constexpr std::array<std::string_view, 12> kForwardedEvents = {
    "vocab-learned",     "email-learned",  "vocab-queued",        "vocab-confirm",
    "vocab-review",      "vocab-negative", "vocab-wrong-fixed",   "retrain-status",
    "auto-update-ready", "voice-error",    "message-polish-mode", "learning_saved",
};

bool is_forwarded(std::string_view type) {
  return std::find(kForwardedEvents.begin(), kForwardedEvents.end(), type) != kForwardedEvents.end();
}

// From 40 s the double is 80 s and the cap gives 60 s, where it stays. The type is named because
// std::min needs both arguments alike.
support::Duration doubled(support::Duration delay) { return std::min<support::Duration>(delay * 2, kNotifyBackoffCap); }

// Ends early (false) when `stop` is cancelled.
bool wait_for(support::Clock& clock, support::Duration d, const support::CancellationToken& stop) {
  return !stop.wait_until(clock, clock.now() + d);
}

// Why the connected loop ended: the task is to stop, or the connection is gone.
enum class ConnectionEnd { Stop, Lost };

ConnectionEnd serve_connection(WsConnection& connection, support::Clock& clock, NotificationHost& host,
                               const support::CancellationToken& stop) {
  // The first ping goes out at once; a late one is not skipped, so ticks stay on the 30 s grid.
  support::SteadyTime next_ping = clock.now();
  for (;;) {
    // Taken anew on each pass, since newly received frames move it. With pings at 0, 30 and 60 s
    // and the last frame at 10 s, the wait below ends at 70 s, before the ping due at 90 s, and
    // the connection is given up.
    const support::SteadyTime silent_at = connection.last_frame_at() + kNotifySilenceLimit;
    if (clock.now() >= silent_at) return ConnectionEnd::Lost;
    if (clock.now() >= next_ping) {
      // A failed write shows up on the next read.
      (void)connection.send_text(R"({"type":"ping"})", kNotifyPingWriteTimeout);
      next_ping += kNotifyPingPeriod;
      continue;
    }
    WsEvent event = connection.next(std::min(next_ping, silent_at), stop);
    switch (event.kind) {
      case WsEvent::Kind::Text: handle_server_message(event.data, host); break;
      case WsEvent::Kind::Binary:
      case WsEvent::Kind::Due: break;
      case WsEvent::Kind::Closed: return ConnectionEnd::Lost;
      case WsEvent::Kind::Cancelled: return ConnectionEnd::Stop;
    }
  }
}

}  // namespace

support::json::RecordDescriptor<RuntimeNotificationConfig> RuntimeNotificationConfig::describe() {
  namespace json = support::json;
  return json::record("RuntimeNotificationConfig",
                      json::optional("notifications_ws_url", &RuntimeNotificationConfig::notifications_ws_url))
      .positional(false);
}

support::Result<RuntimeNotificationConfig> fetch_runtime_notification_config(const support::http::HttpClient& client,
                                                                             const BackendEndpoint& endpoint) {
  auto request = backend_request(support::http::Method::Get, endpoint, "/v1/runtime/notifications/config");
  request.timeout(kNotifyConfigTimeout);
  TRY_ASSIGN(auto response,
             read_from_backend(client, request, "runtime notification config", "parse runtime notification config: "));
  return read_record<RuntimeNotificationConfig>(response.body, "parse runtime notification config: ");
}

void handle_server_message(std::string_view text, NotificationHost& host) {
  auto parsed = Value::parse(text);
  if (!parsed) return;
  const Value* type_value = parsed->find("type");
  // Dropped without a log line, like text that is not JSON: anything but an object with a string
  // type.
  if (!parsed->is_object() || type_value == nullptr || !type_value->is_string()) return;
  const std::string type = *type_value->get_string();
  if (type == "notification.connected" || type == "pong") {
    log::debug(kLogTarget, fmt::format("[runtime-notify] server event {}", type));
    return;
  }
  if (!is_forwarded(type)) {
    log::info(kLogTarget, fmt::format("[runtime-notify] ignored server event {}", type));
    return;
  }
  const Value* payload_value = parsed->find("payload");
  const Value payload = payload_value != nullptr ? *payload_value : Value(support::json::Object());
  // The outcome of presenting is discarded, so the event is still emitted when the status bar
  // could not be shown.
  log::info(kLogTarget, fmt::format("[runtime-notify] forwarding event {} to status bar", type));
  (void)host.present_status_bar(type);
  if (auto emitted = host.emit(type, payload); !emitted) {
    log::warn(kLogTarget, fmt::format("[runtime-notify] emit {} failed: {}", type, emitted.error()));
  }
}

support::Result<> require_secure_ws(std::string_view url) {
  TRY_ASSIGN(auto address, parse_ws_address(url));
  if (!address.tls && !support::http::host_is_this_machine(address.host)) {
    // The text leaves the address out because the caller logs it.
    return std::unexpected(std::string("plain ws:// is refused outside this machine; wss:// is required"));
  }
  return {};
}

void run_runtime_notifications(NotificationServices services, const BackendEndpoint& endpoint,
                               const support::CancellationToken& stop) {
  const std::shared_ptr<support::Clock> clock = services.clock ? services.clock : support::real_clock();
  if (!services.http.clock) services.http.clock = clock;
  // The connection's waits are the channel's own; its network deadlines may run elsewhere.
  services.ws.clock = clock;
  services.ws.connect_timeout = kNotifyConnectTimeout;
  NotificationHost& host = *services.host;

  support::Duration delay = kNotifyInitialBackoff;
  while (!stop.is_cancelled()) {
    const support::http::HttpClient client(services.http);
    auto config = fetch_runtime_notification_config(client, endpoint);
    if (!config) {
      log::debug(kLogTarget, fmt::format("[runtime-notify] notification config unavailable: {}", config.error()));
      if (!wait_for(*clock, delay, stop)) return;
      delay = doubled(delay);
      continue;
    }
    // This fixed wait leaves delay alone: after two failures delay is 20 s, and it is still 20 s
    // after any number of 30 s waits here.
    if (!config->notifications_ws_url) {
      log::debug(kLogTarget, "[runtime-notify] notification config missing ws_url (no cloud token?)");
      if (!wait_for(*clock, kNotifyMissingAddressRetry, stop)) return;
      continue;
    }
    log::info(kLogTarget, "[runtime-notify] notification config loaded; connecting to server notifications WS");
    // The lambda gives TRY a function to return from, so a refused address and a failed connect
    // share the branch below.
    auto connection = [&]() -> support::Result<std::unique_ptr<WsConnection>> {
      TRY(require_secure_ws(*config->notifications_ws_url));
      return ws_connect(*config->notifications_ws_url, services.ws, stop);
    }();
    if (!connection) {
      // A cancelled connect also comes back as an error; leaving first avoids a false warning.
      if (stop.is_cancelled()) return;
      log::warn(kLogTarget, fmt::format("[runtime-notify] WS connect failed: {}", connection.error()));
      if (!wait_for(*clock, delay, stop)) return;
      delay = doubled(delay);
      continue;
    }
    // A successful connect starts the back-off over, so a lost connection is retried after 5 s.
    delay = kNotifyInitialBackoff;
    log::info(kLogTarget, "[runtime-notify] notification WS connected");
    const ConnectionEnd end = serve_connection(**connection, *clock, host, stop);
    connection->reset();
    if (end == ConnectionEnd::Stop) return;
    log::warn(kLogTarget, "[runtime-notify] notification WS disconnected; will reconnect");
    if (!wait_for(*clock, delay, stop)) return;
  }
}

RuntimeNotificationChannel::RuntimeNotificationChannel(support::WorkerPool& executor, NotificationServices services)
    : executor_(executor), services_(std::move(services)) {}

// Cancels without waiting for the task, which may outlive the channel for a moment because it uses
// only what its closure owns.
RuntimeNotificationChannel::~RuntimeNotificationChannel() { stop(); }

void RuntimeNotificationChannel::start(const BackendEndpoint& endpoint) {
  // Also stopped by the executor's shutdown, which would otherwise wait for it for good.
  auto source = support::CancellationSource::linked_to(executor_.shutdown_token());
  {
    // Cancelling the old source and storing the new one under one lock leaves at most one task
    // uncancelled when starts overlap.
    std::lock_guard lock(mutex_);
    if (current_) current_->cancel();
    current_ = source;
  }
  (void)executor_.execute([services = services_, endpoint, token = source.token()]() mutable {
    run_runtime_notifications(std::move(services), endpoint, token);
  });
}

void RuntimeNotificationChannel::stop() {
  std::lock_guard lock(mutex_);
  if (current_) current_->cancel();
  current_.reset();
}

}  // namespace hesk::backend_client
