#pragma once
// The personal cloud account as the front end's commands see it: sign-in, sign-up, sign-out and
// the backend's view of the connection. The token lives in the backend service only; these
// bodies keep nothing between calls.

#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::account {

// Signs in at the cloud account service (CLOUD_API_URL of the shell environment) and hands the
// token to the running backend. Without a running backend the sign-in stands alone; a hand-off
// the backend refused fails the call ("signed in, but the backend did not keep the sign-in: {}"),
// since a sign-in the backend does not hold would be lost at its next request.
support::Result<backend_client::CloudAuthResponse> cloud_login(const shell::AppHandle& app,
                                                               backend_client::BackendState& backend,
                                                               std::string_view email, std::string_view password);
// The same for a new account ("signed up, but ...").
support::Result<backend_client::CloudAuthResponse> cloud_signup(const shell::AppHandle& app,
                                                                backend_client::BackendState& backend,
                                                                std::string_view email, std::string_view password);

// Asks the backend to forget the stored token. Errors: "lock failed", "backend not started",
// "clear token failed: {}", "clear token error: {status}".
support::Result<void> cloud_logout(const shell::AppHandle& app, backend_client::BackendState& backend);

// The backend's record of the cloud account. Errors: "lock failed", "backend not started",
// "cloud status failed: {}", "parse cloud status: {}".
support::Result<backend_client::CloudStatus> get_cloud_status(const shell::AppHandle& app,
                                                              backend_client::BackendState& backend);

}  // namespace hesk::account
