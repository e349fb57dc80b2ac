// The workspace commands: the connection read from the backend's enterprise status, then the
// workspace server (the fake itself, named by the stored sign-in), then the backend again.

#include "desktop/account/workspace_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/account/enterprise_auth.h"
#include "desktop/account/tests/cloud_backend_fixture.h"

namespace hesk::account {
namespace {

// Keeps the helpers that prepare and inspect the fake around a command. Their ASSERT checks leave
// only the helper when they fail, so the calling test still runs on with the failure recorded.
class WorkspaceCommands : public testing::CloudBackendFixture {
 protected:
  // The fake's own workspace token, with the fake as the workspace server.
  void sign_in(const std::string& server_url) {
    ASSERT_TRUE(store_enterprise_auth(fx.app, backend, {"ws-token", "e@x.test", server_url, "Org"}));
  }
  // Sets the active workspace directly on the backend, without going through a command. The
  // argument is spliced in as JSON text, so null is passed bare and a string has to bring its own
  // quotes, as in "\"org-2\"".
  void set_active(const char* id_json) {
    auto reply =
        support::http::HttpClient({}).send(support::http::Request::put(fake.base_url() + "/v1/cloud/active-org")
                                               .header("Authorization", "Bearer " + fake.secret())
                                               .json_text(std::string(R"({"active_org_id":)") + id_json + "}"));
    ASSERT_TRUE(reply && reply->status == 204);
  }
  // Searches from the newest request backwards, so a repeated call yields its latest occurrence.
  // Method and path have to match exactly, and the request is returned by value because the list
  // is local.
  std::optional<backend_client::testing::FakeRequest> last(const std::string& method, const std::string& path) {
    auto received = fake.received();
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->method == method && it->path == path) return *it;
    }
    return std::nullopt;
  }
};

using Command = std::function<std::string(const shell::AppHandle&, backend_client::BackendState&)>;

// An empty string stands for success, which lets commands with different result types be checked
// by one comparison.
template <typename T>
std::string error_of(const support::Result<T>& result) {
  return result ? std::string() : result.error();
}

// The three commands return a listing, a string and nothing, so each is wrapped to give just its
// error text. A command added here is run against every status case below.
const std::pair<const char*, Command> kCommands[] = {
    {"list_workspaces", [](auto& app, auto& b) { return error_of(list_workspaces(app, b)); }},
    {"activate_workspace", [](auto& app, auto& b) { return error_of(activate_workspace(app, b, "org-1")); }},
    {"deactivate_workspace", [](auto& app, auto& b) { return error_of(deactivate_workspace(app, b)); }},
};

// The token is checked before the address: the first case lacks both and reports the missing
// sign-in. Blanks and null count as missing.
TEST_F(WorkspaceCommands, AStatusWithoutTokenOrAddressStopsEveryCommandBeforeTheServer) {
  struct Case {
    const char* name;
    const char* status;
    const char* expected;
  };
  const Case cases[] = {
      {"a token of blanks and no address", R"({"connected":true,"token":"   "})", "not signed in to a workspace"},
      {"a null token", R"({"connected":true,"token":null,"server_url":"https://ws.test"})",
       "not signed in to a workspace"},
      {"a blank address", R"({"connected":true,"token":"ws-token","server_url":" \t"})",
       "workspace server URL not configured"},
      {"no address", R"({"connected":true,"token":"ws-token"})", "workspace server URL not configured"},
  };
  for (const Case& c : cases) {
    // The scripted status stays in force for the inner loop, so four cases and three commands make
    // twelve calls.
    fake.script_answer("GET /v1/enterprise/status", 200, c.status);
    for (const auto& [name, command] : kCommands) {
      EXPECT_EQ(command(fx.app, backend), c.expected) << c.name << ", " << name;
    }
  }
  // This covers the whole record, so an earlier set-up request to another path would fail it too.
  for (const auto& request : fake.received()) {
    EXPECT_EQ(request.path, "/v1/enterprise/status") << "nothing goes further";
  }
  // Stopping the backend comes last because the cases above need its answers.
  stop_backend();
  for (const auto& [name, command] : kCommands) EXPECT_EQ(command(fx.app, backend), "backend not started") << name;
}

TEST_F(WorkspaceCommands, TheListingCarriesTheActiveWorkspaceOnlyWhenOneIsSet) {
  // The added slash is the point: a plain join would request "//v1/orgs", which the exact path
  // comparison in last() would not find.
  sign_in(fake.base_url() + "/");
  struct Case {
    const char* name;
    const char* active_json;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"none", "null", std::nullopt},
      {"blank", R"("  ")", std::nullopt},
      {"set", R"("org-2")", "org-2"},
  };
  for (const Case& c : cases) {
    // The id has to be set before the listing, which takes it from the backend's status on each
    // call. A blank id counts as none, so the header is absent rather than empty.
    set_active(c.active_json);
    auto listing = list_workspaces(fx.app, backend);
    ASSERT_TRUE(listing) << c.name << ": " << listing.error();
    EXPECT_EQ(listing->orgs.size(), 2u);
    auto request = last("GET", "/v1/orgs");
    ASSERT_TRUE(request) << c.name << ": the trailing slash of the address makes no double slash";
    EXPECT_EQ(request->header("x-tolvane-org-id"), c.header) << c.name;
    EXPECT_EQ(request->header("Authorization"), "Bearer ws-token");
  }
}

// The 403 fails as a parse error because its object holds no list; its status plays no part. The
// 200 fails because its one workspace lacks the slug.
TEST_F(WorkspaceCommands, ListingRepliesThatAreNotAListingFail) {
  sign_in(fake.base_url());
  const std::pair<int, const char*> replies[] = {
      {403, R"({"error":"not a member"})"},
      {200, R"({"orgs":[{"id":"o","name":"O","role":"owner","is_active":true}],"personal_mode":false})"},
  };
  for (const auto& [status, body] : replies) {
    fake.script_answer("GET /v1/orgs", status, body);
    auto listing = list_workspaces(fx.app, backend);
    ASSERT_FALSE(listing) << body;
    EXPECT_TRUE(listing.error().starts_with("parse org list: ")) << listing.error();
  }
  // The loop's last scripted answer still stands, so this error has to name the missing field.
  EXPECT_NE(list_workspaces(fx.app, backend).error().find("slug"), std::string::npos);
}

// Activation has two steps: the workspace server switches first, then the backend is told the id
// from the server's reply. A failure in the first step has to end the command before the second.
TEST_F(WorkspaceCommands, ActivationTellsTheBackendOnlyWhatTheServerConfirmed) {
  sign_in(fake.base_url());
  auto active = activate_workspace(fx.app, backend, "org-2");
  ASSERT_EQ(active, "org-2");
  EXPECT_EQ(last("PUT", "/v1/cloud/active-org")->body, R"({"active_org_id":"org-2"})");
  EXPECT_TRUE(list_workspaces(fx.app, backend)->orgs[1].is_active);

  // One path segment, whatever the id holds.
  ASSERT_TRUE(activate_workspace(fx.app, backend, "team/one"));
  // The slash in "team/one" has to be escaped; left bare it would make five path segments instead
  // of four and miss the route.
  EXPECT_TRUE(last("POST", "/v1/orgs/team%2Fone/activate"));

  // Marks where the refusals begin. The successful activations above did tell the backend, so
  // scanning from the start would fail.
  const std::size_t told = fake.received().size();
  fake.script_answer("POST /v1/orgs/{org_id}/activate", 200, "{}");
  EXPECT_EQ(activate_workspace(fx.app, backend, "org-1").error(), "activate response missing active_org_id");
  fake.script_answer("POST /v1/orgs/{org_id}/activate", 409, R"({"error":"seat limit reached"})");
  EXPECT_EQ(activate_workspace(fx.app, backend, "org-1").error(), "activate org error: seat limit reached");
  fake.script_answer("POST /v1/orgs/{org_id}/activate", 200, "not json", "text/plain");
  EXPECT_TRUE(activate_workspace(fx.app, backend, "org-1").error().starts_with("parse activate response: "));
  auto received = fake.received();
  for (std::size_t i = told; i < received.size(); ++i) {
    EXPECT_NE(received[i].path, "/v1/cloud/active-org") << "the backend is told nothing after a refusal";
  }

  // Clearing the scripted refusals lets the workspace server accept again, so the error below
  // comes from the second step, the backend's own refusal.
  fake.clear_answers();
  fake.script_answer("PUT /v1/cloud/active-org", 500, "");
  EXPECT_EQ(activate_workspace(fx.app, backend, "org-1").error(), "set active org error: 500 Internal Server Error");
}

TEST_F(WorkspaceCommands, LeavingTheWorkspaceSendsNullToTheBackend) {
  sign_in(fake.base_url());
  // Activating first gives the deactivation something to clear; otherwise the empty id checked
  // below might have been empty all along.
  ASSERT_TRUE(activate_workspace(fx.app, backend, "org-1"));
  ASSERT_TRUE(deactivate_workspace(fx.app, backend));
  // The backend is told last, after the workspace server, and with an explicit null rather than a
  // missing key.
  EXPECT_EQ(trail().back(), "PUT /v1/cloud/active-org");
  EXPECT_EQ(last("PUT", "/v1/cloud/active-org")->body, R"({"active_org_id":null})");
  EXPECT_FALSE(get_enterprise_status(fx.app, backend)->active_org_id);

  fake.script_answer("POST /v1/orgs/deactivate", 403, R"({"error":"owners cannot leave"})");
  EXPECT_EQ(deactivate_workspace(fx.app, backend).error(), "deactivate org error: owners cannot leave");
}

}  // namespace
}  // namespace hesk::account
