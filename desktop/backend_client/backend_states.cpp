/*
 * Reads and replaces the shared record of the running backend. Requests take only the endpoint
 * lock and copy, while replace_backend takes the two locks one after the other, never both at
 * once.
 */
#include "desktop/backend_client/backend_states.h"

#include "desktop/backend_client/log_target.h"
#include "support/base/result.h"

namespace hesk::backend_client {

support::Result<BackendEndpoint> current_backend_endpoint(BackendState& state) {
  TRY_ASSIGN(auto guard, state.endpoint.lock_or_error("lock failed"));
  if (!*guard) return std::unexpected(std::string("backend not started"));
  return **guard;
}

BackendEndpoint replace_backend(BackendState& state, BackendHandleState& handles, BackendHandle handle) {
  BackendEndpoint endpoint = handle.endpoint();
  *state.endpoint.lock_recover("[backend] endpoint state lock poisoned; recovering", kLogTarget) = endpoint;
  // The endpoint lock was a temporary and is already free here, so requests go on while the old
  // child takes its seconds to stop.
  auto held = handles.handle.lock_recover("[backend] handle state lock poisoned; recovering", kLogTarget);
  if (*held) (*held)->release();
  *held = std::move(handle);
  return endpoint;
}

}  // namespace hesk::backend_client
