/*
 * Fetches usage statistics, sends invitations and manages the OpenAI account link, turning the
 * backend's HTTP replies into typed results or error texts. Each call builds a request on the
 * endpoint, sends it through a shared helper, and then decodes the body or judges the status. The
 * usage lists are decoded strictly through their record descriptors, while the account status is
 * picked member by member from whatever JSON arrives. A failed send returns at once through
 * TRY_ASSIGN, so the later steps have a reply to work on.
 */
#include "desktop/backend_client/usage.h"

#include <fmt/format.h>

#include "desktop/backend_client/request.h"
#include "support/base/result.h"
#include "support/http/status.h"

namespace hesk::backend_client {

// The strings are the keys the backend writes, so they must change together with it and not with
// the member names.
support::json::RecordDescriptor<AppUsage> AppUsage::describe() {
  namespace json = support::json;
  return json::record("AppUsage", json::field("app", &AppUsage::app), json::field("count", &AppUsage::count),
                      json::field("total_words", &AppUsage::total_words),
                      json::field("last_used_ms", &AppUsage::last_used_ms));
}

support::json::RecordDescriptor<SiteUsage> SiteUsage::describe() {
  namespace json = support::json;
  return json::record("SiteUsage", json::field("host", &SiteUsage::host),
                      json::field("target_app", &SiteUsage::target_app), json::field("count", &SiteUsage::count),
                      json::field("last_used_ms", &SiteUsage::last_used_ms));
}

// Only "connected" is required here. openai_status_from() does not use this descriptor and accepts
// a reply without any of the keys.
support::json::RecordDescriptor<OpenAIStatus> OpenAIStatus::describe() {
  namespace json = support::json;
  return json::record("OpenAIStatus", json::field("connected", &OpenAIStatus::connected),
                      json::optional("expires_at", &OpenAIStatus::expires_at),
                      json::optional("connected_at", &OpenAIStatus::connected_at));
}

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

// Shared by both usage lists, which differ only in path, texts and row type. The detail is
// appended directly to parse_text, so that text must bring its own ": " at the end.
template <typename T>
support::Result<std::vector<T>> get_list(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         std::string_view path, std::string_view request_name,
                                         std::string_view parse_text) {
  TRY_ASSIGN(auto reply,
             read_from_backend(client, backend_request(Method::Get, endpoint, path), request_name, parse_text));
  // The status has not been tested, so an error reply whose body is not a list of T ends here as a
  // parse error.
  auto list = support::json::decode<std::vector<T>>(reply.body);
  if (!list) return std::unexpected(std::string(parse_text) + list.error().text());
  return std::move(*list);
}

// A missing key and a member that is not an integer give the same nullopt; as_i64() then settles
// whether the number fits 64 signed bits.
std::optional<std::int64_t> integer_member(const Value& reply, std::string_view key) {
  const Value* member = reply.find(key);
  if (member == nullptr || !member->is_integer()) return std::nullopt;
  return member->as_i64();
}

}  // namespace

// Every outcome other than Sent is written as "fallback_mailto", so a new enumerator needs a case
// of its own here.
std::string invite_outcome_json(InviteOutcome outcome) {
  return Value(Object{{"status", outcome == InviteOutcome::Sent ? "sent" : "fallback_mailto"}}).dump();
}

OpenAIStatus openai_status_from(const Value& reply) {
  OpenAIStatus status;
  const Value* connected = reply.find("connected");
  // The null test must come first, as find() gives null for a missing key. A member of another
  // type, such as the text "true", counts as not connected.
  status.connected = connected != nullptr && connected->as_bool().value_or(false);
  status.expires_at = integer_member(reply, "expires_at");
  status.connected_at = integer_member(reply, "connected_at");
  return status;
}

support::Result<std::vector<AppUsage>> get_app_usage(const support::http::HttpClient& client,
                                                     const BackendEndpoint& endpoint) {
  return get_list<AppUsage>(client, endpoint, "/v1/history/apps", "get app usage", "parse app usage failed: ");
}

support::Result<std::vector<SiteUsage>> get_site_usage(const support::http::HttpClient& client,
                                                       const BackendEndpoint& endpoint) {
  return get_list<SiteUsage>(client, endpoint, "/v1/history/sites", "get site usage", "parse site usage failed: ");
}

support::Result<InviteOutcome> send_invite_email(const support::http::HttpClient& client,
                                                 const BackendEndpoint& endpoint, std::string_view to) {
  auto request = backend_request(Method::Post, endpoint, "/v1/invite");
  request.json(Value(Object{{"to", to}}));
  TRY_ASSIGN(auto reply, send_for_reply(client, request, "invite request"));
  // A 2xx status returns before the body is looked at, so an unreadable body cannot turn a sent
  // invitation into an error.
  if (reply.response.is_success()) return InviteOutcome::Sent;
  // The status decided; a body that could not be read counts as empty.
  const std::string body = reply.body_failure ? std::string() : std::move(reply.response.body);
  // Searched as plain text, so the marker is found whether or not the body is valid JSON, and
  // under any status that is not 2xx.
  if (body.find("email_not_configured") != std::string::npos) return InviteOutcome::FallbackMailto;
  return std::unexpected(
      fmt::format("invite send error {}: {}", support::http::status_text(reply.response.status), body));
}

support::Result<std::string> openai_initiate(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Post, endpoint, "/v1/openai-oauth/initiate");
  request.timeout(kOpenAiInitiateTimeout);
  TRY_ASSIGN(auto reply, read_from_backend(client, request, "initiate", "parse failed: "));
  auto value = Value::parse(reply.body);
  if (!value) return std::unexpected("parse failed: " + value.error().text());
  const Value* url = value->find("auth_url");
  // An auth_url of another type counts as missing. The line below dereferences get_string()
  // without a test of its own, so this check has to stay before it.
  if (url == nullptr || !url->is_string()) return std::unexpected(std::string("no auth_url in response"));
  return *url->get_string();
}

// Only a missing reply or a body that is not JSON is an error. An error reply such as
// {"detail":"x"} parses and reads as not connected, with no times.
support::Result<OpenAIStatus> openai_status(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Get, endpoint, "/v1/openai-oauth/status");
  request.timeout(kOpenAiStatusTimeout);
  TRY_ASSIGN(auto reply, read_from_backend(client, request, "status", "parse failed: "));
  auto value = Value::parse(reply.body);
  if (!value) return std::unexpected("parse failed: " + value.error().text());
  return openai_status_from(*value);
}

support::Result<> openai_disconnect(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Delete, endpoint, "/v1/openai-oauth/disconnect");
  request.timeout(kOpenAiDisconnectTimeout);
  // A refusal may mean the backend kept the link, so it is not reported as dropped.
  return send_expecting_success(client, request, "disconnect", "disconnect error: ");
}

}  // namespace hesk::backend_client
