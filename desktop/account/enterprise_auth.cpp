/*
 * Relays the workspace sign-in to and from the backend service. Storing and reading take the
 * backend's endpoint first and return the guard's error without a request when there is none,
 * while clearing goes through the cloud sign-out.
 */
#include "desktop/account/enterprise_auth.h"

#include "desktop/account/cloud_commands.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"

namespace hesk::account {

namespace backend = backend_client;

support::Result<void> store_enterprise_auth(const shell::AppHandle& app, backend::BackendState& state,
                                            const backend::EnterpriseToken& sign_in) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(state));
  return backend::store_enterprise_token(support::http::HttpClient(shell::shell_environment(app)->http), endpoint,
                                         sign_in);
}

support::Result<void> clear_enterprise_auth(const shell::AppHandle& app, backend::BackendState& state) {
  // Because the backend holds one token of either kind, this also clears a personal cloud sign-in,
  // and its errors carry the cloud sign-out's texts.
  return cloud_logout(app, state);
}

support::Result<backend::EnterpriseStatus> get_enterprise_status(const shell::AppHandle& app,
                                                                 backend::BackendState& state) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(state));
  return backend::fetch_enterprise_status(support::http::HttpClient(shell::shell_environment(app)->http), endpoint);
}

}  // namespace hesk::account
