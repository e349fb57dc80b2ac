#pragma once
// Usage statistics per application and per web site, invitations, and the connection of the
// user's OpenAI account to the backend.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kOpenAiInitiateTimeout{10};
inline constexpr std::chrono::seconds kOpenAiStatusTimeout{5};
inline constexpr std::chrono::seconds kOpenAiDisconnectTimeout{5};

// Every key required and never null.
struct AppUsage {
  std::string app;
  std::int64_t count = 0;
  std::int64_t total_words = 0;
  std::int64_t last_used_ms = 0;

  friend bool operator==(const AppUsage&, const AppUsage&) = default;
  static support::json::RecordDescriptor<AppUsage> describe();
};

struct SiteUsage {
  std::string host;
  std::string target_app;  // the browser's executable name
  std::int64_t count = 0;
  std::int64_t last_used_ms = 0;

  friend bool operator==(const SiteUsage&, const SiteUsage&) = default;
  static support::json::RecordDescriptor<SiteUsage> describe();
};

enum class InviteOutcome {
  Sent,            // the backend accepted the invitation
  FallbackMailto,  // no e-mail delivery on the backend: the user interface opens a mailto: link
};
// {"status":"sent"} or {"status":"fallback_mailto"}.
std::string invite_outcome_json(InviteOutcome outcome);

struct OpenAIStatus {
  bool connected = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> connected_at;

  friend bool operator==(const OpenAIStatus&, const OpenAIStatus&) = default;
  static support::json::RecordDescriptor<OpenAIStatus> describe();
};

// Built from any JSON reply, never failing: `connected` only from a boolean, the two times only
// from integers in the signed 64-bit range.
OpenAIStatus openai_status_from(const support::json::Value& reply);

// GET "/v1/history/apps" and "/v1/history/sites", no time-out; status not tested. Errors: "get
// app usage failed: {}" / "parse app usage failed: {}", "get site usage failed: {}" / "parse
// site usage failed: {}".
support::Result<std::vector<AppUsage>> get_app_usage(const support::http::HttpClient& client,
                                                     const BackendEndpoint& endpoint);
support::Result<std::vector<SiteUsage>> get_site_usage(const support::http::HttpClient& client,
                                                       const BackendEndpoint& endpoint);

// POST "/v1/invite" with {"to": address}, no time-out. A 2xx status is Sent; another status whose
// body mentions "email_not_configured" is FallbackMailto; otherwise "invite send error {status}:
// {body}". No answer: "invite request failed: {}".
support::Result<InviteOutcome> send_invite_email(const support::http::HttpClient& client,
                                                 const BackendEndpoint& endpoint, std::string_view to);

// POST "/v1/openai-oauth/initiate", 10 s; the address to open. Errors: "initiate failed: {}",
// "parse failed: {}", "no auth_url in response".
support::Result<std::string> openai_initiate(const support::http::HttpClient& client, const BackendEndpoint& endpoint);

// GET "/v1/openai-oauth/status", 5 s; status not tested. Errors: "status failed: {}", "parse
// failed: {}" (a body that is not JSON).
support::Result<OpenAIStatus> openai_status(const support::http::HttpClient& client, const BackendEndpoint& endpoint);

// DELETE "/v1/openai-oauth/disconnect", 5 s; a 2xx status is success, the body unread. Errors:
// "disconnect failed: {}", "disconnect error: {status}".
support::Result<> openai_disconnect(const support::http::HttpClient& client, const BackendEndpoint& endpoint);

}  // namespace hesk::backend_client
