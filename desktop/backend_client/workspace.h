#pragma once
// The enterprise (workspace) sign-in that the backend keeps, and the workspace server's routes.
// The desktop core holds none of it: every workspace call first asks the backend for its
// EnterpriseStatus and builds the connection from that.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/profile_insights.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kEnterpriseStatusTimeout{2};
inline constexpr std::chrono::seconds kActiveOrgTimeout{5};
// Every request to the workspace server.
inline constexpr std::chrono::seconds kWorkspaceTimeout{10};
// The header naming the active organisation on the org-scoped workspace routes.
inline constexpr std::string_view kOrgHeader = "x-tolvane-org-id";

// Written for the user interface with every key in order, none as null (the token included:
// the user interface rebuilds its workspace connection from it).
struct EnterpriseStatus {
  bool connected = false;
  std::optional<std::string> email;
  std::optional<std::string> server_url;
  std::optional<std::string> org_name;
  std::optional<std::string> active_org_id;
  std::optional<bool> personal_mode;
  std::optional<std::string> token;

  friend bool operator==(const EnterpriseStatus&, const EnterpriseStatus&) = default;
  static support::json::RecordDescriptor<EnterpriseStatus> describe();
};

struct OrgMembership {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
  bool is_active = false;

  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;
  static support::json::RecordDescriptor<OrgMembership> describe();
};

struct WorkspaceListResponse {
  std::vector<OrgMembership> orgs;
  std::optional<std::string> active_org_id;
  bool personal_mode = false;

  friend bool operator==(const WorkspaceListResponse&, const WorkspaceListResponse&) = default;
  static support::json::RecordDescriptor<WorkspaceListResponse> describe();
};

// GET "/v1/enterprise/status", 2 s; the status is not tested. Errors: "enterprise status
// failed: {}", "parse enterprise status: {}".
support::Result<EnterpriseStatus> fetch_enterprise_status(const support::http::HttpClient& client,
                                                          const BackendEndpoint& endpoint);

// PUT "/v1/cloud/active-org" with {"active_org_id": id or null}, 5 s. Errors: "set active org
// failed: {}", "set active org error: {status}".
support::Result<> set_cloud_active_org(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       const std::optional<std::string>& org_id);

// Where and as whom the workspace server is called.
struct WorkspaceConnection {
  std::string base_url;               // server_url without its trailing "/" characters
  std::string token;                  // sent as "Bearer {token}"
  std::optional<std::string> org_id;  // the active organisation when not blank, untrimmed
};

// The connection the status describes. Errors, in this order: "not signed in to a workspace"
// (a blank token), "workspace server URL not configured" (a blank server_url), and the refusal
// of a server address that is not https:// (or loopback), since the token would travel in the
// clear.
support::Result<WorkspaceConnection> workspace_connection(const EnterpriseStatus& status);

// The workspace server's routes, each 10 s with the bearer token.
//   list: GET "/v1/orgs" (org header); status not tested; "list orgs failed: {}", "parse org
//     list: {}".
//   activate: POST "/v1/orgs/{org_id}/activate"; the now active id. "activate org failed: {}",
//     "activate org error: {api_error_text}", "parse activate response: {}", "activate response
//     missing active_org_id".
//   deactivate: POST "/v1/orgs/deactivate". "deactivate org failed: {}", "deactivate org error:
//     {api_error_text}".
//   insights: GET "/v1/runtime/profile/insights" (org header); status not tested. "profile
//     insights failed: {}", "parse profile insights: {}".
//   buckets: GET "/v1/runtime/profile/buckets" (org header); any JSON value. "app buckets failed:
//     {}", "parse app buckets: {}".
//   set bucket: POST "/v1/runtime/profile/buckets/override" (org header) with {"app_key",
//     "bucket_key"}. "set app bucket failed: {}", "set app bucket failed: HTTP {status}".
support::Result<WorkspaceListResponse> workspace_list_orgs(const support::http::HttpClient& client,
                                                           const WorkspaceConnection& connection);
support::Result<std::string> workspace_activate_org(const support::http::HttpClient& client,
                                                    const WorkspaceConnection& connection, std::string_view org_id);
support::Result<> workspace_deactivate_org(const support::http::HttpClient& client,
                                           const WorkspaceConnection& connection);
support::Result<ProfileInsights> workspace_profile_insights(const support::http::HttpClient& client,
                                                            const WorkspaceConnection& connection);
support::Result<support::json::Value> workspace_app_buckets(const support::http::HttpClient& client,
                                                            const WorkspaceConnection& connection);
support::Result<> workspace_set_app_bucket(const support::http::HttpClient& client,
                                           const WorkspaceConnection& connection, std::string_view app_key,
                                           std::string_view bucket_key);

// The commands' form of the routes above: the backend's status first, then the route.
// Activation and deactivation then tell the backend the new active organisation; a failure of
// that step is the call's error, since the backend would go on naming the old one.
support::Result<WorkspaceListResponse> list_workspaces(const support::http::HttpClient& client,
                                                       const BackendEndpoint& endpoint);
support::Result<std::string> activate_workspace(const support::http::HttpClient& client,
                                                const BackendEndpoint& endpoint, std::string_view org_id);
support::Result<> deactivate_workspace(const support::http::HttpClient& client, const BackendEndpoint& endpoint);
support::Result<ProfileInsights> get_profile_insights(const support::http::HttpClient& client,
                                                      const BackendEndpoint& endpoint);
support::Result<support::json::Value> get_app_buckets(const support::http::HttpClient& client,
                                                      const BackendEndpoint& endpoint);
support::Result<> set_app_bucket(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                 std::string_view app_key, std::string_view bucket_key);

}  // namespace hesk::backend_client
