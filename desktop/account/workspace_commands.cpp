/*
 * Connects the workspace commands to the backend client: each takes the endpoint from the backend
 * state, builds an HTTP client from the shell's environment and passes both on, returning the
 * result as it comes.
 */
#include "desktop/account/workspace_commands.h"

#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"

namespace hesk::account {

namespace backend = backend_client;

namespace {

// Built anew for each call from the registered HTTP services, so a test's clock and environment
// apply here too.
support::http::HttpClient client_of(const shell::AppHandle& app) {
  return support::http::HttpClient(shell::shell_environment(app)->http);
}

}  // namespace

support::Result<backend::WorkspaceListResponse> list_workspaces(const shell::AppHandle& app,
                                                                backend::BackendState& state) {
  // Looked up first, so a stopped backend ends the call before a client is made.
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(state));
  return backend::list_workspaces(client_of(app), endpoint);
}

support::Result<std::string> activate_workspace(const shell::AppHandle& app, backend::BackendState& state,
                                                std::string_view org_id) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(state));
  return backend::activate_workspace(client_of(app), endpoint, org_id);
}

support::Result<void> deactivate_workspace(const shell::AppHandle& app, backend::BackendState& state) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(state));
  return backend::deactivate_workspace(client_of(app), endpoint);
}

}  // namespace hesk::account
