/*
 * Reads and changes organisation and profile settings on a workspace server, with the backend as
 * the source of the sign-in. Apart from the two requests made to the backend itself, a function
 * that takes a BackendEndpoint first fetches the enterprise status, turns it into a
 * WorkspaceConnection and hands that to the matching workspace_ function. No connection is kept
 * between calls, so a new sign-in takes effect at the next one. Switching organisation goes to the
 * workspace server first and then to the backend.
 */
#include "desktop/backend_client/workspace.h"

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/secure_origin.h"
#include "support/base/request_error.h"
#include "support/base/result.h"
#include "support/base/text.h"
#include "support/http/status.h"

namespace hesk::backend_client {

// Only `connected` goes through json::field. The token and server URL are optional here, and
// workspace_connection() is where their absence becomes an error.
support::json::RecordDescriptor<EnterpriseStatus> EnterpriseStatus::describe() {
  namespace json = support::json;
  using R = EnterpriseStatus;
  return json::record("EnterpriseStatus", json::field("connected", &R::connected), json::optional("email", &R::email),
                      json::optional("server_url", &R::server_url), json::optional("org_name", &R::org_name),
                      json::optional("active_org_id", &R::active_org_id),
                      json::optional("personal_mode", &R::personal_mode), json::optional("token", &R::token));
}

support::json::RecordDescriptor<OrgMembership> OrgMembership::describe() {
  namespace json = support::json;
  using R = OrgMembership;
  return json::record("OrgMembership", json::field("id", &R::id), json::field("name", &R::name),
                      json::field("slug", &R::slug), json::field("role", &R::role),
                      json::field("is_active", &R::is_active));
}

support::json::RecordDescriptor<WorkspaceListResponse> WorkspaceListResponse::describe() {
  namespace json = support::json;
  using R = WorkspaceListResponse;
  return json::record("WorkspaceListResponse", json::field("orgs", &R::orgs),
                      json::optional("active_org_id", &R::active_org_id),
                      json::field("personal_mode", &R::personal_mode));
}

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

// Whether a request names the active organisation in kOrgHeader. The two calls that change the
// active organisation leave it out.
enum class OrgScoped { Yes, No };

// Text of spaces only counts as missing, so a token of "  " is treated as not signed in rather
// than sent.
bool blank(const std::optional<std::string>& text) { return !text || support::trim(*text).empty(); }

// `path` has to begin with '/': workspace_connection() has taken the trailing slashes off
// base_url, and the two are joined as they are.
support::http::Request workspace_request(Method method, const WorkspaceConnection& connection, std::string_view path,
                                         OrgScoped scoped) {
  auto request = support::http::Request::make(method, connection.base_url + std::string(path));
  request.header("Authorization", "Bearer " + connection.token);
  // Without an active organisation the header is left out, not sent empty.
  if (scoped == OrgScoped::Yes && connection.org_id) request.header(std::string(kOrgHeader), *connection.org_id);
  request.timeout(kWorkspaceTimeout);
  return request;
}

// Runs `route` with a connection made from the status fetched just now. If the fetch fails or the
// status is unusable, that error is returned and `route` is not called. `route` runs before this
// returns, so the callers' lambdas can capture by reference.
template <typename F>
auto with_connection(const support::http::HttpClient& client, const BackendEndpoint& endpoint, F&& route)
    -> decltype(route(std::declval<const WorkspaceConnection&>())) {
  TRY_ASSIGN(auto status, fetch_enterprise_status(client, endpoint));
  TRY_ASSIGN(auto connection, workspace_connection(status));
  return route(connection);
}

}  // namespace

support::Result<EnterpriseStatus> fetch_enterprise_status(const support::http::HttpClient& client,
                                                          const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Get, endpoint, "/v1/enterprise/status");
  request.timeout(kEnterpriseStatusTimeout);
  return send_reading<EnterpriseStatus>(client, request, "enterprise status", "parse enterprise status: ");
}

support::Result<> set_cloud_active_org(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       const std::optional<std::string>& org_id) {
  auto request = backend_request(Method::Put, endpoint, "/v1/cloud/active-org");
  // Without an id the key is still in the body, holding an empty Value(), so clearing the choice
  // differs from leaving the field out.
  request.json(Value(Object{{"active_org_id", org_id ? Value(*org_id) : Value()}}));
  request.timeout(kActiveOrgTimeout);
  return send_expecting_success(client, request, "set active org", "set active org error: ");
}

// Turns a status into what a workspace request needs. `connected` is not consulted: the token and
// the server URL decide, and the token is checked first, so a signed-out user is told that and not
// that the URL is missing.
support::Result<WorkspaceConnection> workspace_connection(const EnterpriseStatus& status) {
  if (blank(status.token)) return std::unexpected(std::string("not signed in to a workspace"));
  if (blank(status.server_url)) return std::unexpected(std::string("workspace server URL not configured"));
  WorkspaceConnection connection;
  // A URL ending in "//" loses both slashes, so adding "/v1/orgs" puts a single slash between host
  // and path.
  connection.base_url = *status.server_url;
  while (connection.base_url.ends_with('/')) connection.base_url.pop_back();
  // Workspace requests carry the token, so the address has to pass this check before a connection
  // holding the token exists.
  TRY(require_secure_origin(connection.base_url, "workspace server"));
  connection.token = *status.token;
  // A blank id stays unset, which keeps kOrgHeader off the requests made with this connection.
  if (!blank(status.active_org_id)) connection.org_id = status.active_org_id;
  return connection;
}

support::Result<WorkspaceListResponse> workspace_list_orgs(const support::http::HttpClient& client,
                                                           const WorkspaceConnection& connection) {
  return send_reading<WorkspaceListResponse>(
      client, workspace_request(Method::Get, connection, "/v1/orgs", OrgScoped::Yes), "list orgs", "parse org list: ");
}

// Returns the organisation id from the server's reply, not the argument, so the caller can pass on
// what the server reports as active.
support::Result<std::string> workspace_activate_org(const support::http::HttpClient& client,
                                                    const WorkspaceConnection& connection, std::string_view org_id) {
  constexpr std::string_view kRequest = "activate org";
  // The id becomes part of the path; one that id_segment() refuses ends the call before a request
  // is sent.
  TRY_ASSIGN(auto segment, id_segment(org_id, "organisation id", kRequest));
  TRY_ASSIGN(auto reply, send_to_backend(client,
                                         workspace_request(Method::Post, connection,
                                                           "/v1/orgs/" + segment + "/activate", OrgScoped::No),
                                         kRequest));
  if (!reply.is_success()) return std::unexpected("activate org error: " + api_error_text(reply.body));
  auto value = Value::parse(reply.body);
  if (!value) return std::unexpected(support::parse_failed("activate response", value.error().text()));
  const Value* active = value->find("active_org_id");
  // A missing key gives a null pointer, and an id that is null or a number is refused the same
  // way, so get_string() below has a string to return.
  if (active == nullptr || !active->is_string()) {
    return std::unexpected(std::string("activate response missing active_org_id"));
  }
  return *active->get_string();
}

support::Result<> workspace_deactivate_org(const support::http::HttpClient& client,
                                           const WorkspaceConnection& connection) {
  TRY_ASSIGN(auto reply,
             send_to_backend(client, workspace_request(Method::Post, connection, "/v1/orgs/deactivate", OrgScoped::No),
                             "deactivate org"));
  if (!reply.is_success()) return std::unexpected("deactivate org error: " + api_error_text(reply.body));
  return {};
}

support::Result<ProfileInsights> workspace_profile_insights(const support::http::HttpClient& client,
                                                            const WorkspaceConnection& connection) {
  return send_reading<ProfileInsights>(
      client, workspace_request(Method::Get, connection, "/v1/runtime/profile/insights", OrgScoped::Yes),
      "profile insights", "parse profile insights: ");
}

// Returns the parsed JSON as it stands. No record type checks its shape, so callers have to allow
// for missing fields.
support::Result<Value> workspace_app_buckets(const support::http::HttpClient& client,
                                             const WorkspaceConnection& connection) {
  TRY_ASSIGN(
      auto reply,
      send_to_backend(client, workspace_request(Method::Get, connection, "/v1/runtime/profile/buckets", OrgScoped::Yes),
                      "app buckets"));
  auto value = Value::parse(reply.body);
  if (!value) return std::unexpected(support::parse_failed("app buckets", value.error().text()));
  return std::move(*value);
}

support::Result<> workspace_set_app_bucket(const support::http::HttpClient& client,
                                           const WorkspaceConnection& connection, std::string_view app_key,
                                           std::string_view bucket_key) {
  auto request = workspace_request(Method::Post, connection, "/v1/runtime/profile/buckets/override", OrgScoped::Yes);
  request.json(Value(Object{{"app_key", app_key}, {"bucket_key", bucket_key}}));
  return send_expecting_success(client, request, "set app bucket", "set app bucket failed: HTTP ");
}

support::Result<WorkspaceListResponse> list_workspaces(const support::http::HttpClient& client,
                                                       const BackendEndpoint& endpoint) {
  return with_connection(client, endpoint,
                         [&](const WorkspaceConnection& c) { return workspace_list_orgs(client, c); });
}

// The server switches first and the backend is then told the id the server returned. If the server
// refuses, the backend keeps its old choice. If only the second step fails, the caller gets that
// error with the server already switched, and calling again repeats both steps.
support::Result<std::string> activate_workspace(const support::http::HttpClient& client,
                                                const BackendEndpoint& endpoint, std::string_view org_id) {
  return with_connection(client, endpoint, [&](const WorkspaceConnection& c) -> support::Result<std::string> {
    auto active = workspace_activate_org(client, c, org_id);
    if (!active) return active;
    TRY(set_cloud_active_org(client, endpoint, *active));
    return active;
  });
}

// Same order as activate_workspace(): the backend's choice is cleared, by passing no id, only
// after the server has accepted the change.
support::Result<> deactivate_workspace(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  return with_connection(client, endpoint, [&](const WorkspaceConnection& c) -> support::Result<> {
    if (auto done = workspace_deactivate_org(client, c); !done) return done;
    return set_cloud_active_org(client, endpoint, std::nullopt);
  });
}

support::Result<ProfileInsights> get_profile_insights(const support::http::HttpClient& client,
                                                      const BackendEndpoint& endpoint) {
  return with_connection(client, endpoint,
                         [&](const WorkspaceConnection& c) { return workspace_profile_insights(client, c); });
}

support::Result<Value> get_app_buckets(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  return with_connection(client, endpoint,
                         [&](const WorkspaceConnection& c) { return workspace_app_buckets(client, c); });
}

// The override is sent under the organisation named by the status fetched for this call, or with
// no organisation header when it names none.
support::Result<> set_app_bucket(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                 std::string_view app_key, std::string_view bucket_key) {
  return with_connection(client, endpoint, [&](const WorkspaceConnection& c) {
    return workspace_set_app_bucket(client, c, app_key, bucket_key);
  });
}

}  // namespace hesk::backend_client
