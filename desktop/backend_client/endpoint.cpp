/*
 * Prefixes the secret unchanged, so the result must stay unlogged too.
 */
#include "desktop/backend_client/endpoint.h"

namespace hesk::backend_client {

std::string bearer_header(const BackendEndpoint& endpoint) { return "Bearer " + endpoint.secret; }

}  // namespace hesk::backend_client
