/*
 * Finds the backend endpoint for the account commands and pairs it with an HTTP client. Both
 * ready_endpoint and backend_call go through command_endpoint, so the state is looked up in one
 * place.
 */
#include "desktop/account/command_backend.h"

#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"

namespace hesk::account {

support::Result<backend_client::BackendEndpoint> command_endpoint(const shell::AppHandle& app) {
  auto state = app.try_state<backend_client::BackendState>();
  if (!state) return std::unexpected(std::string("backend not started"));
  return shell::backend_endpoint(*state);
}

support::Result<backend_client::BackendEndpoint> ready_endpoint(const shell::AppHandle& app) {
  auto endpoint = command_endpoint(app);
  // Replaces whichever error command_endpoint gave, so callers cannot tell a failed lock from a
  // missing backend.
  if (!endpoint) return std::unexpected(std::string("backend not ready"));
  return endpoint;
}

support::http::HttpClient command_http_client(const shell::AppHandle& app) {
  return support::http::HttpClient(shell::shell_environment(app)->http);
}

support::Result<BackendCall> backend_call(const shell::AppHandle& app) {
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  return BackendCall{std::move(endpoint), command_http_client(app)};
}

}  // namespace hesk::account
