#pragma once
// The backend's current address, copied out for one request of a dictation.

#include "desktop/backend_client/backend_states.h"
#include "support/base/result.h"

namespace hesk::dictation {

// Errors: "backend not started" (no state or no endpoint yet), "backend lock failed".
support::Result<backend_client::BackendEndpoint> copy_endpoint(backend_client::BackendState* state);

}  // namespace hesk::dictation
