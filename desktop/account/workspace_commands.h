#pragma once
// The user's workspaces on the workspace server: the list, switching to one and leaving the
// active one. Each call first reads the server's address and the token from the backend's
// enterprise status; a switch then tells the backend which workspace is active.

#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/workspace.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::account {

// Errors before the workspace server is asked: "lock failed", "backend not started", the
// enterprise status's own, "not signed in to a workspace", "workspace server URL not
// configured", and the refusal of a server reached in the clear.

// Then "list orgs failed: {}", "parse org list: {}" (whatever the status).
support::Result<backend_client::WorkspaceListResponse> list_workspaces(const shell::AppHandle& app,
                                                                       backend_client::BackendState& backend);

// The id the workspace server made active (which need not be `org_id`). Then "activate org
// failed: {}", "activate org error: {}", "parse activate response: {}", "activate response
// missing active_org_id", and the backend's "set active org ..." texts.
support::Result<std::string> activate_workspace(const shell::AppHandle& app, backend_client::BackendState& backend,
                                                std::string_view org_id);

// Then "deactivate org failed: {}", "deactivate org error: {}", and the backend's "set active
// org ..." texts.
support::Result<void> deactivate_workspace(const shell::AppHandle& app, backend_client::BackendState& backend);

}  // namespace hesk::account
