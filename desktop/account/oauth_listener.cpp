#include "desktop/account/oauth_listener.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/account/oauth_listener_log.h"
#include "desktop/account/oauth_listener_page.h"
#include "desktop/account/oauth_listener_request.h"
#include "desktop/account/oauth_listener_slot.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/shell/state/enterprise_token.h"
#include "support/log/log.h"

namespace hesk::account {

support::json::RecordDescriptor<OAuthListenerStart> OAuthListenerStart::describe() {
  namespace json = support::json;
  return json::record("OAuthListenerStart", json::field("port", &OAuthListenerStart::port),
                      json::field("state", &OAuthListenerStart::state));
}

namespace {

using detail::WaitOutcome;

// A connection whose request head is still coming.
struct PendingRequest {
  detail::SocketFd connection;
  std::string head;
  support::SteadyTime read_end;
};

// Answers the request `head` on `connection`: the page, and the token delivered when it carries
// one. True when it did.
bool answer(const shell::AppHandle& app, int connection, std::string_view head, std::uint16_t port,
            std::string_view state) {
  std::optional<std::string> token = callback_token(head, port, state);
  if (!token) {
    write_callback_page(connection, CallbackOutcome::Refused);
    return false;
  }
  support::log::info(kOAuthLogTarget, "[enterprise-oauth] received token via localhost callback");
  shell::deliver_enterprise_token(app, *token);
  write_callback_page(connection, CallbackOutcome::Connected);
  return true;
}

}  // namespace

support::Result<OAuthListenerStart> start_enterprise_oauth_listener(const shell::AppHandle& app,
                                                                    OAuthListenerHooks hooks) {
  stop_oauth_callback_listener();
  TRY_ASSIGN(auto socket, detail::LoopbackListener::bind());
  const std::uint16_t port = socket.port();
  OAuthListenerStart started{port, config::bridge::new_token()};
  auto signal = std::make_shared<detail::StopSignal>();
  // In the slot before the task starts, so a stop right after this answer reaches it.
  const std::uint64_t number =
      oauth_listener_slot().install(detail::StopSender(signal), app.try_state<shell::EnterpriseSignInGate>());
  support::log::info(kOAuthLogTarget, fmt::format("[enterprise-oauth] listening on 127.0.0.1:{}/callback", port));
  (void)app.executor().spawn([socket = std::move(socket), signal = std::move(signal), app, number,
                              state = started.state, hooks = std::move(hooks)]() mutable {
    run_oauth_callback_listener(std::move(socket), std::move(signal), app, number, std::move(state), hooks);
  });
  return started;
}

void stop_enterprise_oauth_listener() { stop_oauth_callback_listener(); }

void run_oauth_callback_listener(detail::LoopbackListener socket, std::shared_ptr<detail::StopSignal> stop,
                                 const shell::AppHandle& app, std::uint64_t number, std::string state,
                                 const OAuthListenerHooks& hooks) {
  support::Clock& clock = app.clock();
  const support::SteadyTime lifetime_end = clock.now() + kListenerLifetime;
  auto end = [&](std::optional<std::string_view> why) {
    if (why) support::log::info(kOAuthLogTarget, std::string(*why));
    oauth_listener_slot().release(number);
    socket.close();
    if (hooks.ended) hooks.ended();
  };
  constexpr std::string_view kTimedOut = "[enterprise-oauth] listener timed out";
  constexpr std::string_view kStopped = "[enterprise-oauth] listener stopped";

  // Every connection is read at once, each against its own read limit, so no number of idle
  // peers holds up the callback; past kMaxPendingRequests the oldest is answered to make room.
  std::vector<PendingRequest> pending;
  std::vector<int> fds;
  std::vector<bool> ready;
  for (;;) {
    support::SteadyTime deadline = lifetime_end;
    fds.assign(1, socket.fd());
    for (const PendingRequest& request : pending) {
      deadline = std::min(deadline, request.read_end);
      fds.push_back(request.connection.get());
    }
    auto waited = detail::wait_readable(clock, fds, *stop, deadline, ready);
    if (!waited) {
      // Nothing to wait on any more (no descriptors left): waiting on would spin.
      support::log::warn(kOAuthLogTarget,
                         fmt::format("[enterprise-oauth] listener failed: {}", detail::os_error_text(waited.error())));
      return end(std::nullopt);
    }
    if (*waited == WaitOutcome::Stopped) return end(kStopped);

    // A head is answered once it is whole, full, its peer has stopped sending or its time is up;
    // a request that never came counts as an empty one and gets the refusal.
    const support::SteadyTime now = clock.now();
    bool delivered = false;
    std::vector<PendingRequest> waiting;
    for (std::size_t i = 0; i < pending.size() && !delivered; ++i) {
      PendingRequest& request = pending[i];
      const bool finished =
          ready[1 + i] && detail::read_available(request.connection.get(), request.head, kRequestBufferBytes);
      if (finished || request_head_ended(request.head) || request.head.size() >= kRequestBufferBytes ||
          now >= request.read_end) {
        delivered = answer(app, request.connection.get(), request.head, socket.port(), state);
      } else {
        waiting.push_back(std::move(request));
      }
    }
    pending = std::move(waiting);
    if (delivered) return end(std::nullopt);
    if (now >= lifetime_end) return end(kTimedOut);
    if (!ready[0]) continue;

    auto connection = socket.accept();
    if (connection && hooks.accept_fault) {
      if (const int fault = hooks.accept_fault(); fault != 0) connection = std::unexpected(fault);
    }
    if (!connection) {
      // Someone gave up between poll and accept: nothing to report.
      if (connection.error() == EAGAIN || connection.error() == EWOULDBLOCK) continue;
      support::log::warn(kOAuthLogTarget, fmt::format("[enterprise-oauth] accept failed: {}",
                                                      detail::os_error_text(connection.error())));
      continue;
    }
    if (pending.size() == kMaxPendingRequests) {
      PendingRequest& oldest = pending.front();
      if (answer(app, oldest.connection.get(), oldest.head, socket.port(), state)) return end(std::nullopt);
      pending.erase(pending.begin());
    }
    pending.push_back({std::move(*connection), std::string(), std::min(now + kRequestReadLimit, lifetime_end)});
  }
}

}  // namespace hesk::account
