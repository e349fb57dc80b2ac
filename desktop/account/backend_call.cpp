/*
 * Looks up the registered backend state, takes the endpoint from it and pairs that with a new HTTP
 * client.
 */
#include "desktop/account/backend_call.h"

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/backend_guard.h"
#include "desktop/shell/shell_environment.h"

namespace hesk::account {

support::http::HttpClient command_http_client(const shell::AppHandle& app) {
  return support::http::HttpClient(shell::shell_environment(app)->http);
}

support::Result<BackendCall> backend_call(const shell::AppHandle& app) {
  auto state = app.try_state<backend_client::BackendState>();
  if (!state) return std::unexpected(std::string("backend not started"));
  // Any error from the guard returns here unchanged, before a client is built.
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(*state));
  return BackendCall{std::move(endpoint), command_http_client(app)};
}

}  // namespace hesk::account
