#include "desktop/account/oauth_listener.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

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

enum class Served { Waiting, Delivered, Stopped };

// Reads one request from `connection` and answers it; delivers the token when it carries one.
Served serve(const shell::AppHandle& app, int connection, std::uint16_t port, std::string_view state,
             const detail::StopSignal& stop, support::SteadyTime lifetime_end) {
  support::Clock& clock = app.clock();
  const support::SteadyTime read_end = std::min(clock.now() + kRequestReadLimit, lifetime_end);
  std::string head;
  auto waited = detail::wait_readable(clock, connection, stop, read_end);
  if (waited && *waited == WaitOutcome::Stopped) return Served::Stopped;
  // A request that never came, or a failed wait, counts as an empty one: it gets the refusal.
  if (waited && *waited == WaitOutcome::Ready) head = detail::read_once(connection, kRequestBufferBytes);
  std::optional<std::string> token = callback_token(head, port, state);
  if (!token) {
    write_callback_page(connection, CallbackOutcome::Refused);
    return Served::Waiting;
  }
  support::log::info(kOAuthLogTarget, "[enterprise-oauth] received token via localhost callback");
  shell::deliver_enterprise_token(app, *token);
  write_callback_page(connection, CallbackOutcome::Connected);
  return Served::Delivered;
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

  for (;;) {
    auto waited = detail::wait_readable(clock, socket.fd(), *stop, lifetime_end);
    if (!waited) {
      // Nothing to wait on any more (no descriptors left): waiting on would spin.
      support::log::warn(kOAuthLogTarget,
                         fmt::format("[enterprise-oauth] listener failed: {}", detail::os_error_text(waited.error())));
      return end(std::nullopt);
    }
    if (*waited == WaitOutcome::Stopped) return end(kStopped);
    if (*waited == WaitOutcome::DeadlineReached) return end(kTimedOut);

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
    const Served served = serve(app, connection->get(), socket.port(), state, *stop, lifetime_end);
    connection->reset();
    if (served == Served::Delivered) return end(std::nullopt);
    if (served == Served::Stopped) return end(kStopped);
  }
}

}  // namespace hesk::account
