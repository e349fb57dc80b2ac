/*
 * Copies the endpoint while the lock is held, so the caller's request runs without it; a null
 * state and an unset endpoint give the same error.
 */
#include "desktop/dictation/backend_endpoint_copy.h"

#include <string>

namespace hesk::dictation {

support::Result<backend_client::BackendEndpoint> copy_endpoint(backend_client::BackendState* state) {
  if (!state) return std::unexpected(std::string("backend not started"));
  auto guard = state->endpoint.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend lock failed"));
  if (!*guard) return std::unexpected(std::string("backend not started"));
  return **guard;
}

}  // namespace hesk::dictation
