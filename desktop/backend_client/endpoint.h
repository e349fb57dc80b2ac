#pragma once
// Where the running backend service is and the secret it expects. Every request copies the
// current endpoint when it starts, so a restart of the backend never changes a request in flight.

#include <string>

namespace hesk::backend_client {

struct BackendEndpoint {
  // "http://127.0.0.1:{port}" for our own child, or the external address; never ends in "/".
  std::string base_url;
  // Presented as a bearer token on every authenticated request. Never logged.
  std::string secret;

  friend bool operator==(const BackendEndpoint&, const BackendEndpoint&) = default;
};

// "Bearer {secret}": the Authorization value of every authenticated backend request.
std::string bearer_header(const BackendEndpoint& endpoint);

}  // namespace hesk::backend_client
