/*
 * Signs the user in to the cloud account service and manages the token the backend keeps.
 * cloud_sign_in joins the two sides: cloud_authenticate trades email and password for a token,
 * then store_cloud_token hands that token to the backend. The remaining requests go to the backend
 * alone, to read its status, store an enterprise token or clear the stored one. The describe()
 * functions define the JSON shape of each record, and failures come back as text that begins with
 * the operation's own wording.
 */
#include "desktop/backend_client/cloud_account.h"

#include <fmt/format.h>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/cloud_api_base.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/secure_origin.h"
#include "support/base/request_error.h"
#include "support/base/result.h"

namespace hesk::backend_client {

support::json::RecordDescriptor<CloudStatus> CloudStatus::describe() {
  namespace json = support::json;
  return json::record("CloudStatus", json::field("connected", &CloudStatus::connected),
                      json::optional("email", &CloudStatus::email));
}

support::json::RecordDescriptor<CloudAccount> CloudAccount::describe() {
  namespace json = support::json;
  return json::record("CloudAccount", json::field("id", &CloudAccount::id), json::field("email", &CloudAccount::email));
}

support::json::RecordDescriptor<CloudAuthResponse> CloudAuthResponse::describe() {
  namespace json = support::json;
  return json::record("CloudAuthResponse", json::field("token", &CloudAuthResponse::token),
                      json::field("account", &CloudAuthResponse::account));
}

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

// The wording and route of one kind of authentication, as views of string literals, so it can be
// returned by value. `status` and `parse` end in ": " because the detail is appended to them
// directly; `request` is the bare name of the operation, which the send and request_failed take as
// it is.
struct AuthTexts {
  std::string_view path;
  std::string_view request;
  std::string_view status;
  std::string_view parse;
  std::string_view done;  // what the user did, for the hand-off failure
};

AuthTexts texts_of(CloudAuthKind kind) {
  if (kind == CloudAuthKind::Login) {
    return {"/v1/auth/login", "cloud login", "login error: ", "parse login response: ", "signed in"};
  }
  // Reached by any kind that is not Login, so a new enumerator would go to the signup route until
  // it has a branch of its own.
  return {"/v1/auth/signup", "cloud signup", "signup error: ", "parse signup response: ", "signed up"};
}

// Plain and enterprise tokens share this method, path and timeout; only the members of the body
// differ.
support::http::Request token_request(const BackendEndpoint& endpoint, Value body) {
  auto request = backend_request(Method::Put, endpoint, "/v1/cloud/token");
  request.json(body);
  request.timeout(kCloudTokenTimeout);
  return request;
}

}  // namespace

support::Result<CloudStatus> fetch_cloud_status(const support::http::HttpClient& client,
                                                const BackendEndpoint& endpoint) {
  return send_reading<CloudStatus>(client, backend_request(Method::Get, endpoint, "/v1/cloud/status"), "cloud status",
                                   "parse cloud status: ");
}

// Goes through the same CloudAuthResponse::describe() as the serializer below and the answer of
// the account service, so a renamed member changes all three together.
support::Result<CloudAuthResponse> read_cloud_auth_response(std::string_view body) {
  return read_record<CloudAuthResponse>(body, "");
}

std::string serialize_cloud_auth_response(const CloudAuthResponse& response) { return support::json::encode(response); }

support::Result<> store_cloud_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    std::string_view token) {
  return send_expecting_success(client, token_request(endpoint, Value(Object{{"token", token}})), "store token",
                                "store token error: ");
}

support::Result<> store_enterprise_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         const EnterpriseToken& token) {
  // A missing org_name still sends its key, with an empty Value, so the body has the same four
  // members either way.
  auto request =
      token_request(endpoint, Value(Object{{"token", token.token},
                                           {"email", token.email},
                                           {"server_url", token.server_url},
                                           {"org_name", token.org_name ? Value(*token.org_name) : Value()}}));
  // Does not use send_expecting_success, as the plain token does, because the error text differs:
  // a 503 must read "store enterprise token error: 503". A send that fails outright returns here,
  // before there is a status to look at.
  TRY_ASSIGN(auto reply, send_to_backend(client, request, "store enterprise token"));
  // The front end shows the bare number for this one.
  if (!reply.is_success()) return std::unexpected(fmt::format("store enterprise token error: {}", reply.status));
  return {};
}

support::Result<> clear_cloud_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  // Built here and not by token_request, which makes a PUT with a body. The path and the timeout
  // must stay in step with it.
  auto request = backend_request(Method::Delete, endpoint, "/v1/cloud/token");
  request.timeout(kCloudTokenTimeout);
  return send_expecting_success(client, request, "clear token", "clear token error: ");
}

support::Result<CloudAuthResponse> cloud_authenticate(const support::http::HttpClient& client, const support::Env& env,
                                                      CloudAuthKind kind, std::string_view email,
                                                      std::string_view password) {
  const AuthTexts texts = texts_of(kind);
  std::string base = cloud_api_base(env);
  while (base.ends_with('/')) base.pop_back();
  // Comes before the request is built, since its body carries the password. The refusal is wrapped
  // by request_failed under the operation's name, "cloud login" or "cloud signup".
  if (auto secure = require_secure_origin(base, "cloud account service"); !secure) {
    return std::unexpected(support::request_failed(texts.request, secure.error()));
  }
  auto request = support::http::Request::post(base + std::string(texts.path));
  request.json(Value(Object{{"email", email}, {"password", password}}));
  request.timeout(kCloudAccountTimeout);
  TRY_ASSIGN(auto reply, send_to_backend(client, request, texts.request));
  // Checked before parsing: a refusal has a different body and would otherwise be reported as a
  // malformed login answer. The reason is taken from that body, and the status number is not
  // shown.
  if (!reply.is_success()) return std::unexpected(std::string(texts.status) + api_error_text(reply.body));
  return read_record<CloudAuthResponse>(reply.body, texts.parse);
}

support::Result<CloudAuthResponse> cloud_sign_in(const support::http::HttpClient& client, const support::Env& env,
                                                 CloudAuthKind kind, std::string_view email, std::string_view password,
                                                 const std::optional<BackendEndpoint>& backend) {
  auto response = cloud_authenticate(client, env, kind, email, password);
  // A failed authentication and a missing backend both return the response as it is. Without a
  // backend the token is stored nowhere here, and the caller has it only in the returned record.
  if (!response || !backend) return response;
  // The account service has already accepted the user at this point, so the error says what did
  // succeed: "signed up, but the backend did not keep the sign-in: ..." after a signup. The
  // response, token included, is dropped, and the sign-in counts as failed for the caller.
  if (auto stored = store_cloud_token(client, *backend, response->token); !stored) {
    return std::unexpected(
        fmt::format("{}, but the backend did not keep the sign-in: {}", texts_of(kind).done, stored.error()));
  }
  return response;
}

}  // namespace hesk::backend_client
