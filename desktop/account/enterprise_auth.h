#pragma once
// The workspace (enterprise) sign-in that the backend keeps: storing it after a sign-in,
// clearing it, and reading back what the backend holds.

#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/workspace.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::account {

// Hands the sign-in to the backend exactly as the front end gave it ("org_name" null when none).
// Errors: "lock failed", "backend not started" (nothing sent), "store enterprise token failed:
// {}", "store enterprise token error: {status number}".
support::Result<void> store_enterprise_auth(const shell::AppHandle& app, backend_client::BackendState& backend,
                                            const backend_client::EnterpriseToken& sign_in);

// The same request as the cloud sign-out: the backend holds one token of either kind.
support::Result<void> clear_enterprise_auth(const shell::AppHandle& app, backend_client::BackendState& backend);

// What the backend holds, the workspace token included: the front end rebuilds its workspace
// connection from it. The token is never logged. Errors: "lock failed", "backend not started",
// "enterprise status failed: {}", "parse enterprise status: {}".
support::Result<backend_client::EnterpriseStatus> get_enterprise_status(const shell::AppHandle& app,
                                                                        backend_client::BackendState& backend);

}  // namespace hesk::account
