#pragma once
// The conventions every request to the backend service follows: the URL is the endpoint's base
// followed by a "/v1/" path, the bearer secret goes on every route but the two health checks,
// and failures become the route's own texts: "{request} failed: {client's description}" for a
// request that got no answer (support::request_failed, the request named by the route: "list
// vocab"), "{parse text}{reader's description}" for an answer that is not the expected record,
// and an ApiError (api_error.h) for a tested status outside 2xx.
//
//   TRY_ASSIGN(auto reply, send_to_backend(client, backend_request(Method::Get, endpoint, "/v1/vocabulary"),
//                                          "list vocab"));
//   return read_record<VocabListResponse>(reply.body, "parse vocab list: ");

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/http/error.h"
#include "support/http/request.h"
#include "support/json/record.h"

namespace hesk::backend_client {

enum class Auth {
  Bearer,  // every route of the backend service
  None,    // the two health checks only
};

// `method` to "{base_url}{path}" with the Authorization header unless `auth` is None. `path`
// begins with "/v1/"; outside values in it must already have passed percent_encode_segment.
support::http::Request backend_request(support::http::Method method, const BackendEndpoint& endpoint,
                                       std::string_view path, Auth auth = Auth::Bearer);

// "{request_name} failed: {client's description of the failure}".
std::string transport_error(std::string_view request_name, const support::http::HttpError& error);

// Sends and gives any response, whatever its status; a request that got none fails with
// transport_error(request_name, ...).
support::Result<support::http::Response> send_to_backend(const support::http::HttpClient& client,
                                                         const support::http::Request& request,
                                                         std::string_view request_name);

// What the backend answered. `response` holds the status and the body as far as it came;
// `body_failure` the client's description when the connection failed while the body was
// arriving (a reply came, so this is no transport failure: the routes that read the body call
// such a body unreadable).
struct BackendReply {
  support::http::Response response;
  std::optional<std::string> body_failure;
};

// Sends and gives whatever was answered; only a request that got no answer at all fails, with
// transport_error(request_name, ...).
support::Result<BackendReply> send_for_reply(const support::http::HttpClient& client,
                                             const support::http::Request& request, std::string_view request_name);

// The same for a route that reads the body: a body that could not be read fails with
// `unreadable_text` (which ends in ": ") followed by the client's description.
support::Result<support::http::Response> read_from_backend(const support::http::HttpClient& client,
                                                           const support::http::Request& request,
                                                           std::string_view request_name,
                                                           std::string_view unreadable_text);

// `id` written as one path segment (percent_encode_segment). An empty id would address another
// route (the collection itself), so it is refused as a failure of the request:
// "{request_name} failed: {what} is empty".
support::Result<std::string> id_segment(std::string_view id, std::string_view what, std::string_view request_name);

// A text member of a request body: the text, or null when there is none.
support::json::Value optional_text(const std::optional<std::string>& text);

// Success for a 2xx status; otherwise `status_text` followed by the status ("404 Not Found"),
// the body unread.
support::Result<> expect_success(const support::http::Response& response, std::string_view status_text);

// Sends a request whose answer is its status only: the request's failure for no answer, the
// status text for a status outside 2xx.
support::Result<> send_expecting_success(const support::http::HttpClient& client, const support::http::Request& request,
                                         std::string_view request_name, std::string_view status_text);

// Sends a request whose status is not tested and whose body must be record T, whatever the
// status; a body cut off on the way fails with the parse text and the client's description.
template <support::json::Record T>
support::Result<T> send_reading(const support::http::HttpClient& client, const support::http::Request& request,
                                std::string_view request_name, std::string_view parse_text);

// The body read strictly as record T; `parse_text` (which ends in ": ") followed by the
// reader's description when it is not one.
template <support::json::Record T>
support::Result<T> read_record(std::string_view body, std::string_view parse_text) {
  auto decoded = support::json::decode<T>(body);
  if (!decoded) return std::unexpected(std::string(parse_text) + decoded.error().text());
  return std::move(*decoded);
}

template <support::json::Record T>
support::Result<T> send_reading(const support::http::HttpClient& client, const support::http::Request& request,
                                std::string_view request_name, std::string_view parse_text) {
  TRY_ASSIGN(auto reply, read_from_backend(client, request, request_name, parse_text));
  return read_record<T>(reply.body, parse_text);
}

}  // namespace hesk::backend_client
