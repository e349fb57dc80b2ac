/*
 * Builds requests to the backend, sends them and turns failures into finished texts that callers
 * can pass on unchanged. There are two ways to send: send_to_backend takes the client's whole
 * response or its error, while send_for_reply collects a streamed one and so can tell no answer
 * from an answer cut short. read_from_backend builds on the second and refuses a cut body;
 * send_expecting_success builds on the first and looks only at the status.
 */
#include "desktop/backend_client/request.h"

#include <fmt/format.h>

#include "desktop/backend_client/url_paths.h"
#include "support/base/request_error.h"
#include "support/base/result.h"
#include "support/http/status.h"

namespace hesk::backend_client {

support::http::Request backend_request(support::http::Method method, const BackendEndpoint& endpoint,
                                       std::string_view path, Auth auth) {
  auto request = support::http::Request::make(method, endpoint.base_url + std::string(path));
  if (auth == Auth::Bearer) request.header("Authorization", bearer_header(endpoint));
  return request;
}

std::string transport_error(std::string_view request_name, const support::http::HttpError& error) {
  return support::request_failed(request_name, error.display());
}

support::Result<support::http::Response> send_to_backend(const support::http::HttpClient& client,
                                                         const support::http::Request& request,
                                                         std::string_view request_name) {
  auto reply = client.send(request);
  if (!reply) return std::unexpected(transport_error(request_name, reply.error()));
  return std::move(*reply);
}

support::Result<BackendReply> send_for_reply(const support::http::HttpClient& client,
                                             const support::http::Request& request, std::string_view request_name) {
  // Streamed, so that a failure while the body arrives still leaves the status and what came.
  BackendReply reply;
  // Set only by on_head, so it is the one sign that a status and headers arrived, whatever the
  // outcome says later.
  bool answered = false;
  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    answered = true;
    reply.response.status = head.status;
    reply.response.headers = head.headers;
    reply.response.url = head.url;
    return support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    reply.response.body.append(piece);
    return support::http::Flow::Continue;
  };
  auto outcome = client.send_streaming(request, handler);
  if (!answered) {
    // The client reported success yet never called on_head; there is no HttpError to describe, so
    // a fixed text stands in.
    if (outcome) return std::unexpected(support::request_failed(request_name, "no response"));
    return std::unexpected(transport_error(request_name, outcome.error()));
  }
  // From here a late failure still counts as a reply: a 200 whose connection drops after 40 bytes
  // gives those 40 bytes plus body_failure.
  if (!outcome) reply.body_failure = outcome.error().display();
  return reply;
}

support::Result<support::http::Response> read_from_backend(const support::http::HttpClient& client,
                                                           const support::http::Request& request,
                                                           std::string_view request_name,
                                                           std::string_view unreadable_text) {
  TRY_ASSIGN(auto reply, send_for_reply(client, request, request_name));
  // The partial body is dropped here, because a later reader could not tell a cut record from a
  // malformed one.
  if (reply.body_failure) return std::unexpected(std::string(unreadable_text) + *reply.body_failure);
  return std::move(reply.response);
}

support::Result<std::string> id_segment(std::string_view id, std::string_view what, std::string_view request_name) {
  if (id.empty()) return std::unexpected(support::request_failed(request_name, fmt::format("{} is empty", what)));
  return percent_encode_segment(id);
}

support::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? support::json::Value(*text) : support::json::Value();
}

support::Result<> expect_success(const support::http::Response& response, std::string_view status_text) {
  if (support::http::is_success_status(response.status)) return {};
  return std::unexpected(std::string(status_text) + support::http::status_text(response.status));
}

support::Result<> send_expecting_success(const support::http::HttpClient& client, const support::http::Request& request,
                                         std::string_view request_name, std::string_view status_text) {
  // With no answer this returns at once with the request's failure, so the status is tested only
  // on a real reply.
  TRY_ASSIGN(auto reply, send_to_backend(client, request, request_name));
  return expect_success(reply, status_text);
}

}  // namespace hesk::backend_client
