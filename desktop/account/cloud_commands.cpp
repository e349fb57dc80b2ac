/*
 * Passes the cloud account commands on to the backend client functions. Login and signup share one
 * helper, to which they give only a different kind, and there the backend endpoint is optional.
 * Logout and the status query cannot do without it, so they return the guard's error before
 * sending a request.
 */
#include "desktop/account/cloud_commands.h"

#include <optional>

#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/base/result.h"

namespace hesk::account {
namespace {

namespace backend = backend_client;

support::Result<backend::CloudAuthResponse> authenticate(const shell::AppHandle& app, backend::BackendState& state,
                                                         backend::CloudAuthKind kind, std::string_view email,
                                                         std::string_view password) {
  const auto environment = shell::shell_environment(app);
  const support::http::HttpClient client(environment->http);
  // No running backend (or its state lock failed): the sign-in stands alone, the token stays
  // with the front end.
  auto endpoint = shell::backend_endpoint(state);
  // Stays empty on any guard error. The reason is dropped here, and cloud_sign_in is told that
  // there is no backend to hand the token to.
  std::optional<backend::BackendEndpoint> running;
  if (endpoint) running = std::move(*endpoint);
  return backend::cloud_sign_in(client, environment->env, kind, email, password, running);
}

}  // namespace

support::Result<backend::CloudAuthResponse> cloud_login(const shell::AppHandle& app, backend::BackendState& backend,
                                                        std::string_view email, std::string_view password) {
  return authenticate(app, backend, backend::CloudAuthKind::Login, email, password);
}

support::Result<backend::CloudAuthResponse> cloud_signup(const shell::AppHandle& app, backend::BackendState& backend,
                                                         std::string_view email, std::string_view password) {
  return authenticate(app, backend, backend::CloudAuthKind::Signup, email, password);
}

support::Result<void> cloud_logout(const shell::AppHandle& app, backend::BackendState& backend) {
  // Here a missing endpoint ends the call, unlike in `authenticate`: the token to clear is held by
  // the backend, so there is nobody else to ask.
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  return backend::clear_cloud_token(support::http::HttpClient(shell::shell_environment(app)->http), endpoint);
}

support::Result<backend::CloudStatus> get_cloud_status(const shell::AppHandle& app, backend::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  return backend::fetch_cloud_status(support::http::HttpClient(shell::shell_environment(app)->http), endpoint);
}

}  // namespace hesk::account
