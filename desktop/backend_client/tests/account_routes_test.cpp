// Sign-in, the workspace server and the assistant server: where their credentials go, and that
// none of them travels in the clear or is dropped on the way.

#include <gtest/gtest.h>

#include "desktop/backend_client/assistant_routes.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/secure_origin.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/backend_client/tests/hermetic_client.h"
#include "desktop/backend_client/workspace.h"
#include "support/json/value.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::backend_client {
namespace {

// Sets the variable even when `base` is empty, which is a different case from leaving it unset: an
// empty value is used as the address and then refused.
support::Env cloud_at(const std::string& base) { return support::Env::hermetic().set("CLOUD_API_URL", base); }

// Which addresses pass is support::http::secure_or_this_machine's (tested there); this is the
// refusal's sentence.
TEST(SecureOrigin, ARefusalNamesTheServiceAndHidesTheCredentials) {
  // The second address carries a user name and password and is refused for plain http. The
  // expected text has lost "me:pw@" but kept the host and the final slash.
  EXPECT_TRUE(require_secure_origin("http://127.0.0.1:8080", "x").has_value());
  EXPECT_EQ(require_secure_origin("http://me:pw@cloud.example.com/", "cloud account service").error(),
            "cloud account service address must use https:// (plain http:// only on this machine): "
            "http://cloud.example.com/");
}

// The address is checked as part of signing in, and the refusal comes back behind "cloud login
// failed: ". With an empty address the sentence simply ends after the colon, because there is no
// URL to show.
TEST(CloudSignIn, RefusesAnAddressThatWouldSendThePasswordInTheClear) {
  test_http::LoopbackServer server;  // nothing may reach it
  const struct {
    const char* name;
    support::Env env;
    std::string expected;
  } cases[] = {
      {"plain http elsewhere", cloud_at("http://cloud.example.com"),
       "cloud login failed: cloud account service address must use https:// (plain http:// only on this machine): "
       "http://cloud.example.com"},
      {"an empty variable is not replaced by the default", cloud_at(""),
       "cloud login failed: cloud account service address must use https:// (plain http:// only on this machine): "},
  };
  for (const auto& c : cases) {
    auto result = cloud_authenticate(testing::hermetic_client(), c.env, CloudAuthKind::Login, "a@x.test", "pw");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Login gets an error status, so its text comes from the body's "error" string. Signup gets a
// successful status with an incomplete body, so the failure is a parse error instead.
TEST(CloudSignIn, ErrorStatusesAndUnreadableRepliesHaveTheirTexts) {
  test_http::LoopbackServer server;
  server.reply("POST", "/v1/auth/login", test_http::Reply::json(R"({"error":"wrong password"})", 401));
  server.reply("POST", "/v1/auth/signup", test_http::Reply::json(R"({"token":"t"})"));
  const support::Env env = cloud_at(server.url());
  EXPECT_EQ(cloud_authenticate(testing::hermetic_client(), env, CloudAuthKind::Login, "a", "b").error(),
            "login error: wrong password");
  // The missing key is noticed only when the object closes: {"token":"t"} is 13 characters long,
  // hence column 13.
  EXPECT_EQ(cloud_authenticate(testing::hermetic_client(), env, CloudAuthKind::Signup, "a", "b").error(),
            "parse signup response: missing field `account` at line 1 column 13");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Signing in is what yields the token, so the login request must go out without an Authorization
  // header.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

// One fake program plays both the cloud service, through CLOUD_API_URL, and the local backend that
// keeps the token. Its list of received requests therefore shows both halves of a sign-in in
// order.
class SignInHandOff : public ::testing::Test {
 protected:
  BackendEndpoint backend() const { return {fake_.base_url(), fake_.secret()}; }
  support::Env env() const { return cloud_at(fake_.base_url()); }
  testing::FakeBackendProgram fake_{"handoff-secret"};
};

TEST_F(SignInHandOff, TheTokenReachesTheBackend) {
  ASSERT_TRUE(fake_.ok());
  auto signed_in = cloud_sign_in(testing::hermetic_client(), env(), CloudAuthKind::Login, "a@x.test", "pw", backend());
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(serialize_cloud_auth_response(*signed_in),
            R"({"token":"cloud-token-1","account":{"id":"acct-1","email":"a@x.test"}})");
  // Entry 0 is the sign-in itself and entry 1 the hand-off. Only the token is handed over; the
  // account stays in the result returned to the caller.
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].method, "PUT");
  EXPECT_EQ(received[1].path, "/v1/cloud/token");
  EXPECT_EQ(received[1].body, R"({"token":"cloud-token-1"})");
}

// The account service has already accepted the user when the hand-off fails, so the message must
// say both things. A caller that saw only success would believe in a sign-in the backend does not
// hold.
TEST_F(SignInHandOff, AFailedHandOffIsReportedNotDropped) {
  ASSERT_TRUE(fake_.ok());
  // The empty body offers no error text, so the message shows the status and its phrase.
  fake_.script_answer("PUT /v1/cloud/token", 503, "");
  auto signed_up = cloud_sign_in(testing::hermetic_client(), env(), CloudAuthKind::Signup, "a@x.test", "pw", backend());
  ASSERT_FALSE(signed_up);
  EXPECT_EQ(signed_up.error(),
            "signed up, but the backend did not keep the sign-in: store token error: 503 Service Unavailable");

  // Nothing listens on this port, so the request fails without an answer. That reads "store token
  // failed: ", while an answered error status reads "store token error: ". The transport's own
  // wording follows, so only the beginning is compared.
  test_http::RefusedPort gone;
  auto signed_in = cloud_sign_in(testing::hermetic_client(), env(), CloudAuthKind::Login, "a@x.test", "pw",
                                 BackendEndpoint{gone.url(), "s"});
  ASSERT_FALSE(signed_in);
  EXPECT_TRUE(
      signed_in.error().starts_with("signed in, but the backend did not keep the sign-in: store token failed: "))
      << signed_in.error();
}

// Having no backend is not a failure: the hand-off is skipped, the sign-in succeeds, and the login
// is the only request received.
TEST_F(SignInHandOff, WithoutARunningBackendTheSignInStandsAlone) {
  ASSERT_TRUE(fake_.ok());
  auto signed_in =
      cloud_sign_in(testing::hermetic_client(), env(), CloudAuthKind::Login, "a@x.test", "pw", std::nullopt);
  ASSERT_TRUE(signed_in) << signed_in.error();
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/v1/auth/login");
}

// The fake stands for the backend and, when a test signs in with its own address, for the
// workspace server too. Requests to both then land in one list, which lets a test check their
// order.
class Workspace : public ::testing::Test {
 protected:
  BackendEndpoint backend() const { return {fake_.base_url(), fake_.secret()}; }
  // An enterprise sign-in that names the fake itself as the workspace server.
  void sign_in_to_workspace(const std::string& server_url) {
    ASSERT_TRUE(
        store_enterprise_token(testing::hermetic_client(), backend(), {"ws-token", "e@x.test", server_url, "Org"}));
  }
  testing::FakeBackendProgram fake_{"workspace-secret"};
};

// Each workspace command reads the sign-in status from the backend again before it calls the
// server, so a changed org takes effect with the next command. Activating and deactivating also
// write the new choice back to the backend afterwards.
TEST_F(Workspace, EachCommandAsksTheBackendFirstAndThenTheServer) {
  ASSERT_TRUE(fake_.ok());
  // Without a token the command ends after the status request, so the trail below starts with a
  // status that no "/v1/orgs" follows.
  EXPECT_EQ(list_workspaces(testing::hermetic_client(), backend()).error(), "not signed in to a workspace");
  // The extra slashes must be gone before a path is appended; otherwise the paths in the trail
  // would not match.
  sign_in_to_workspace(fake_.base_url() + "//");
  // Stores an org made of blanks before the first listing, so that listing shows whether blanks
  // are sent as a header.
  ASSERT_TRUE(set_cloud_active_org(testing::hermetic_client(), backend(), "   "));

  auto orgs = list_workspaces(testing::hermetic_client(), backend());
  ASSERT_TRUE(orgs) << orgs.error();
  EXPECT_EQ(orgs->orgs.size(), 2u);
  auto active = activate_workspace(testing::hermetic_client(), backend(), "org-2");
  ASSERT_EQ(active, "org-2");
  auto status = fetch_enterprise_status(testing::hermetic_client(), backend());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->active_org_id, "org-2");
  auto insights = get_profile_insights(testing::hermetic_client(), backend());
  ASSERT_TRUE(insights) << insights.error();
  EXPECT_EQ(insights->run_stats.run_count, 4);
  ASSERT_TRUE(deactivate_workspace(testing::hermetic_client(), backend()));
  status = fetch_enterprise_status(testing::hermetic_client(), backend());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->active_org_id.has_value());

  std::vector<std::string> trail;
  std::optional<std::string> blank_org_header;
  for (const auto& request : fake_.received()) {
    trail.push_back(request.method + " " + request.path);
    // Only the first listing is kept. value_or turns an absent header into an empty string, so an
    // unset optional after the loop would mean that no listing arrived at all.
    if (request.path == "/v1/orgs" && !blank_org_header)
      blank_org_header = request.header("x-tolvane-org-id").value_or("");
    // Both roles share one fake, so the path tells them apart: these routes belong to the
    // workspace server and must carry the workspace token, not the backend's secret.
    if (request.path.starts_with("/v1/orgs") || request.path.starts_with("/v1/runtime")) {
      EXPECT_EQ(request.header("Authorization"), "Bearer ws-token") << request.path;
    }
    if (request.path == "/v1/runtime/profile/insights") {
      EXPECT_EQ(request.header("x-tolvane-org-id"), "org-2");
    }
    // The slash matters: "/v1/orgs/deactivate" does not end with "/activate" and is not covered by
    // this check.
    if (request.path.ends_with("/activate")) {
      EXPECT_FALSE(request.header("x-tolvane-org-id")) << "activation is not scoped";
    }
  }
  EXPECT_EQ(blank_org_header, "") << "an organisation of blanks is not sent";
  // Read row by row, left to right. The test's own two status reads, after activating and after
  // deactivating, appear here as well, so adding a call above means adding its requests at the
  // same place in this list.
  const std::vector<std::string> expected = {
      "GET /v1/enterprise/status",  // not signed in yet
      "PUT /v1/cloud/token",       "PUT /v1/cloud/active-org",
      "GET /v1/enterprise/status", "GET /v1/orgs",
      "GET /v1/enterprise/status", "POST /v1/orgs/org-2/activate",
      "PUT /v1/cloud/active-org",  "GET /v1/enterprise/status",
      "GET /v1/enterprise/status", "GET /v1/runtime/profile/insights",
      "GET /v1/enterprise/status", "POST /v1/orgs/deactivate",
      "PUT /v1/cloud/active-org",  "GET /v1/enterprise/status",
  };
  EXPECT_EQ(trail, expected);
}

// The backend stores this address without objection. The refusal comes when a command is about to
// use it, before the workspace token is put into any request.
TEST_F(Workspace, AServerReachedInTheClearIsRefusedBeforeTheTokenLeaves) {
  ASSERT_TRUE(fake_.ok());
  sign_in_to_workspace("http://workspace.example.com");
  auto orgs = list_workspaces(testing::hermetic_client(), backend());
  ASSERT_FALSE(orgs);
  EXPECT_EQ(orgs.error(),
            "workspace server address must use https:// (plain http:// only on this machine): "
            "http://workspace.example.com");
}

// A successful status alone is not enough: the activation must name the org that is now active.
// Each new reply for the same route takes the place of the one before.
TEST(WorkspaceServer, ActivationAnswersAreChecked) {
  test_http::LoopbackServer server;
  const WorkspaceConnection connection{server.url(), "tok", std::nullopt};
  server.reply("POST", "/v1/orgs/o/activate", test_http::Reply::json(R"({"ok":true})"));
  EXPECT_EQ(workspace_activate_org(testing::hermetic_client(), connection, "o").error(),
            "activate response missing active_org_id");
  server.reply("POST", "/v1/orgs/o/activate", test_http::Reply::json(R"({"error":"not a member"})", 403));
  EXPECT_EQ(workspace_activate_org(testing::hermetic_client(), connection, "o").error(),
            "activate org error: not a member");
  server.reply("POST", "/v1/orgs/o/activate", test_http::Reply::text("<html>", 200));
  // Takes the parser's own message at run time, so a change in its wording does not break the
  // comparisons below.
  const std::string not_json = support::json::Value::parse("<html>").error().text();
  EXPECT_EQ(workspace_activate_org(testing::hermetic_client(), connection, "o").error(),
            "parse activate response: " + not_json);
  server.reply("GET", "/v1/runtime/profile/buckets", test_http::Reply::text("<html>", 200));
  EXPECT_EQ(workspace_app_buckets(testing::hermetic_client(), connection).error(), "parse app buckets: " + not_json);
  server.reply("POST", "/v1/runtime/profile/buckets/override", test_http::Reply::empty(500));
  EXPECT_EQ(workspace_set_app_bucket(testing::hermetic_client(), connection, "a", "b").error(),
            "set app bucket failed: HTTP 500 Internal Server Error");
}

// Without a connection the call fails before any request, and a plain http address on another
// machine is refused too.
TEST(Assistant, NeedsAConnectionOverTlsAndStreamsTheChat) {
  EXPECT_EQ(kelo_list_threads(testing::hermetic_client(), std::nullopt).error(), "not connected to Kelo");
  EXPECT_FALSE(
      kelo_list_threads(testing::hermetic_client(), AssistantConnection{"http://kelo.example.com", "t", false}));

  test_http::LoopbackServer server;
  // The connection's last field selects the route: true leads to "/api/tolvane/chat" here, false
  // to "/v1/kelo/chat" at the end of the test.
  server.reply("POST", "/api/tolvane/chat",
               test_http::Reply::events({test_http::Step::send(test_http::sse_event("{\"a\":1}")),
                                         test_http::Step::send(test_http::sse_event("{\"b\":2}"))}));
  std::string streamed;
  // The address ends in a slash and must still meet the route. Pieces are joined before comparing,
  // because a stream may be cut anywhere; the events arrive with their framing intact.
  auto chat = kelo_chat(testing::hermetic_client(), AssistantConnection{server.url() + "/", "tok", true}, "hello",
                        std::string("th-1"), [&](std::string_view piece) {
                          streamed.append(piece);
                          return true;
                        });
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(streamed, test_http::sse_event("{\"a\":1}") + test_http::sse_event("{\"b\":2}"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  auto body = support::json::Value::parse(requests[0].body);
  ASSERT_TRUE(body);
  // The id differs for each request, so it is read from the body that was sent and used to build
  // the expected body, which can then be compared in full.
  const std::string id(*(*body)["requestId"].as_string());
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character form the version digit opens the third group: 8 digits, a hyphen, 4 digits
  // and a hyphen come before it, which makes index 14.
  EXPECT_EQ(id[14], '4') << "a version-4 id";
  EXPECT_EQ(requests[0].body, kelo_chat_body(id, "hello", std::string("th-1")));
  // Without a thread the key is left out rather than sent as null.
  EXPECT_EQ(kelo_chat_body("r", "m", std::nullopt), R"({"requestId":"r","message":"m","mode":"high"})");

  // The body is a valid empty list, yet the 502 decides: the status is looked at before the body.
  server.reply("GET", "/v1/kelo/threads", test_http::Reply::json("[]", 502));
  EXPECT_EQ(kelo_list_threads(testing::hermetic_client(), AssistantConnection{server.url(), "tok", false}).error(),
            "kelo error (502)");
  server.reply("POST", "/v1/kelo/chat", test_http::Reply::empty(429));
  EXPECT_EQ(kelo_chat(testing::hermetic_client(), AssistantConnection{server.url(), "tok", false}, "m", std::nullopt,
                      [](std::string_view) { return true; })
                .error(),
            "Kelo error (429)");
}

}  // namespace
}  // namespace hesk::backend_client
