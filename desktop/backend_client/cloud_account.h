#pragma once
// Cloud sign-in. The cloud account service answers sign-in and sign-up with a token; the
// backend service keeps that token (the desktop core keeps no copy) and says what it holds.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kCloudTokenTimeout{5};
// Every request to the cloud account service.
inline constexpr std::chrono::seconds kCloudAccountTimeout{15};

struct CloudStatus {
  bool connected = false;
  std::optional<std::string> email;

  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
  static support::json::RecordDescriptor<CloudStatus> describe();
};

struct CloudAccount {
  std::string id;
  std::string email;

  friend bool operator==(const CloudAccount&, const CloudAccount&) = default;
  static support::json::RecordDescriptor<CloudAccount> describe();
};

struct CloudAuthResponse {
  std::string token;
  CloudAccount account;

  friend bool operator==(const CloudAuthResponse&, const CloudAuthResponse&) = default;
  static support::json::RecordDescriptor<CloudAuthResponse> describe();
};

// What an enterprise sign-in hands to the backend, as the front end gave it (nothing trimmed).
struct EnterpriseToken {
  std::string token;
  std::string email;
  std::string server_url;
  std::optional<std::string> org_name;  // sent as null when none
};

// GET "/v1/cloud/status", no time-out; the status is not tested. Errors: "cloud status failed:
// {}", "parse cloud status: {}".
support::Result<CloudStatus> fetch_cloud_status(const support::http::HttpClient& client,
                                                const BackendEndpoint& endpoint);

// The sign-in or sign-up reply's body as the record; the reader's description otherwise.
support::Result<CloudAuthResponse> read_cloud_auth_response(std::string_view body);

// {"token":...,"account":{"id":...,"email":...}} for the user interface.
std::string serialize_cloud_auth_response(const CloudAuthResponse& response);

// PUT "/v1/cloud/token" with {"token": token}, 5 s; a 2xx status is success, the body unread.
// Errors: "store token failed: {}", "store token error: {status}".
support::Result<> store_cloud_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    std::string_view token);
// The same route after an enterprise sign-in: {"token","email","server_url","org_name"}, 5 s.
// Errors: "store enterprise token failed: {}", "store enterprise token error: {status number}".
support::Result<> store_enterprise_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         const EnterpriseToken& token);

// DELETE "/v1/cloud/token", 5 s; it removes a cloud and an enterprise token alike. Errors:
// "clear token failed: {}", "clear token error: {status}".
support::Result<> clear_cloud_token(const support::http::HttpClient& client, const BackendEndpoint& endpoint);

enum class CloudAuthKind { Login, Signup };

// POST "{cloud_api_base}/v1/auth/login" or ".../signup" (the base without its trailing "/"
// characters) with {"email","password"}, 15 s, no Authorization header. The base must be https:// (or loopback), since
// the password travels in the body. Errors: "cloud login failed: {}" / "cloud signup failed: {}" (no answer, or a base
// that is refused); "login error: {}" / "signup error: {}" with api_error_text of the body for a
// status outside 2xx; "parse login response: {}" / "parse signup response: {}".
support::Result<CloudAuthResponse> cloud_authenticate(const support::http::HttpClient& client, const support::Env& env,
                                                      CloudAuthKind kind, std::string_view email,
                                                      std::string_view password);

// Sign-in or sign-up and the hand-off of its token to the running backend (none: no backend is
// running, and no hand-off is attempted). A hand-off the backend refused fails the whole call,
// "signed in, but the backend did not keep the sign-in: {store error}" ("signed up, ..." for a
// sign-up), because a sign-in the backend does not hold is lost at its next request.
support::Result<CloudAuthResponse> cloud_sign_in(const support::http::HttpClient& client, const support::Env& env,
                                                 CloudAuthKind kind, std::string_view email, std::string_view password,
                                                 const std::optional<BackendEndpoint>& backend);

}  // namespace hesk::backend_client
