/*
 * Makes the Authorization header value by prefixing the endpoint's secret.
 */
#include "desktop/backend/endpoint.h"

namespace hesk::backend {

std::string bearer_header(const BackendEndpoint& endpoint) { return "Bearer " + endpoint.secret; }

}  // namespace hesk::backend
