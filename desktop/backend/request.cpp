/*
 * Builds a request for the backend and sends it, turning a failed send into the caller's prefix
 * plus the client's description.
 */
#include "desktop/backend/request.h"

namespace hesk::backend {

support::http::Request backend_request(support::http::Method method, const BackendEndpoint& endpoint,
                                       std::string_view path, Auth auth) {
  // Base and path are joined with nothing between them, so one of them must bring the slash.
  auto request = support::http::Request::make(method, endpoint.base_url + std::string(path));
  if (auth == Auth::Bearer) request.header("Authorization", bearer_header(endpoint));
  return request;
}

std::string transport_error(std::string_view transport_text, const support::http::HttpError& error) {
  return std::string(transport_text) + error.display();
}

std::expected<support::http::Response, std::string> send_to_backend(
    const support::http::HttpClient& client, const support::http::Request& request,
    std::string_view transport_text) {
  auto reply = client.send(request);
  if (!reply) return std::unexpected(transport_error(transport_text, reply.error()));
  // The status is not looked at here; that is left to the caller.
  return std::move(*reply);
}

}  // namespace hesk::backend
