// The enterprise sign-in's storage at the backend, its clearing and its status.

#include "desktop/account/enterprise_auth.h"

#include <gtest/gtest.h>

#include "desktop/account/cloud_commands.h"
#include "desktop/account/tests/cloud_backend_fixture.h"
#include "support/json/record.h"
#include "testing/http_server/refused_port.h"

namespace hesk::account {
namespace {

using backend_client::EnterpriseToken;

// Checks that a workspace sign-in reaches the backend unchanged, can be read back through the
// status command, and is removed by either of two commands. The fake backend keeps the token
// between calls, so what a later step reads depends on the stores before it. Storing and clearing
// judge the HTTP status of the reply, while the status command judges its body. A missing
// endpoint, a failed connection and a bad reply each give a different error text.
class EnterpriseAuth : public testing::CloudBackendFixture {};

TEST_F(EnterpriseAuth, TheSignInIsStoredExactlyAsGiven) {
  struct Case {
    const char* name;
    EnterpriseToken sign_in;
    const char* body;
  };
  // An absent name is written as an explicit null and an empty one as "", so the two stay
  // distinct. The third row must remain last, because the read-back after the loop expects its
  // values.
  const Case cases[] = {
      {"no workspace name is null",
       {"ws-token", "e@x.test", "https://ws.test", std::nullopt},
       R"({"token":"ws-token","email":"e@x.test","server_url":"https://ws.test","org_name":null})"},
      {"an empty workspace name stays empty",
       {"ws-token", "e@x.test", "https://ws.test", ""},
       R"({"token":"ws-token","email":"e@x.test","server_url":"https://ws.test","org_name":""})"},
      {"nothing is trimmed or normalised",
       {" ws-token ", "", "https://ws.test/", "Org"},
       R"({"token":" ws-token ","email":"","server_url":"https://ws.test/","org_name":"Org"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_enterprise_auth(fx.app, backend, c.sign_in)) << c.name;
    // The newest entry in the log is the store made just above.
    auto request = fake.received().back();
    EXPECT_EQ(request.method + " " + request.path, "PUT /v1/cloud/token") << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
    EXPECT_EQ(request.header("Authorization"), "Bearer " + fake.secret()) << c.name;
  }
  // The last one, read back: every member written, the token included, for the front end.
  auto status = get_enterprise_status(fx.app, backend);
  ASSERT_TRUE(status) << status.error();
  // The stored sign-in had no active_org_id or personal_mode, so they read as null and false.
  EXPECT_EQ(support::json::encode(*status),
            R"({"connected":true,"email":"","server_url":"https://ws.test/","org_name":"Org",)"
            R"("active_org_id":null,"personal_mode":false,"token":" ws-token "})");
}

TEST_F(EnterpriseAuth, FailuresHaveTheirOwnTexts) {
  // The error gives the bare code, without the status phrase or the backend's "bad secret"; the
  // clearing error at the end of these tests does include the phrase.
  fake.script_answer("PUT /v1/cloud/token", 401, R"({"error":"bad secret"})");
  EXPECT_EQ(store_enterprise_auth(fx.app, backend, {"t", "e", "https://ws.test", std::nullopt}).error(),
            "store enterprise token error: 401");
  // It is the HTML body that fails here, not the 500: the 404 below is accepted because its body
  // parses.
  fake.script_answer("GET /v1/enterprise/status", 500, "<html>oops</html>", "text/html");
  auto status = get_enterprise_status(fx.app, backend);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("parse enterprise status: ")) << status.error();
  fake.script_answer("GET /v1/enterprise/status", 404, R"({"connected":false})");
  // "connected" alone is enough for a status; the absent members take the values of a
  // default-built one.
  EXPECT_EQ(get_enterprise_status(fx.app, backend), backend_client::EnterpriseStatus{});

  // With nothing answering, the texts say "failed" and carry no HTTP code, unlike the "error: 401"
  // of a backend that did reply.
  test_http::RefusedPort gone;
  *backend.endpoint.lock() = backend_client::BackendEndpoint{gone.url(), "s"};
  auto unsent = store_enterprise_auth(fx.app, backend, {"t", "e", "https://ws.test", std::nullopt});
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().starts_with("store enterprise token failed: ")) << unsent.error();
  auto unasked = get_enterprise_status(fx.app, backend);
  ASSERT_FALSE(unasked);
  EXPECT_TRUE(unasked.error().starts_with("enterprise status failed: ")) << unasked.error();
}

TEST_F(EnterpriseAuth, WithoutABackendNothingIsSent) {
  stop_backend();
  EXPECT_EQ(store_enterprise_auth(fx.app, backend, {"t", "e", "https://ws.test", std::nullopt}).error(),
            "backend not started");
  EXPECT_EQ(clear_enterprise_auth(fx.app, backend).error(), "backend not started");
  EXPECT_EQ(get_enterprise_status(fx.app, backend).error(), "backend not started");
  // The missing endpoint is noticed before a request is made, so the log stays empty for all three
  // commands.
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(EnterpriseAuth, ClearingAndSigningOutSendTheSameRequest) {
  ASSERT_TRUE(store_enterprise_auth(fx.app, backend, {"t", "e", "https://ws.test", std::nullopt}));
  ASSERT_TRUE(clear_enterprise_auth(fx.app, backend));
  EXPECT_FALSE(get_enterprise_status(fx.app, backend)->token) << "the backend forgot the workspace token";
  ASSERT_TRUE(cloud_logout(fx.app, backend));
  auto received = fake.received();
  std::vector<backend_client::testing::FakeRequest> clears;
  for (const auto& request : received) {
    // The log also holds the store and the status read, so only the deletions are picked out.
    if (request.method == "DELETE") clears.push_back(request);
  }
  ASSERT_EQ(clears.size(), 2u);
  EXPECT_EQ(clears[0].path, "/v1/cloud/token");
  EXPECT_EQ(clears[0].path, clears[1].path);
  // With method, path, query, body and authorization all equal, the backend cannot tell the two
  // commands apart by them.
  EXPECT_EQ(clears[0].query, clears[1].query);
  EXPECT_EQ(clears[0].body, clears[1].body);
  EXPECT_EQ(clears[0].header("Authorization"), clears[1].header("Authorization"));

  // The body is empty, so the error text has to come from the status line alone.
  fake.script_answer("DELETE /v1/cloud/token", 503, "");
  EXPECT_EQ(clear_enterprise_auth(fx.app, backend).error(), "clear token error: 503 Service Unavailable");
}

}  // namespace
}  // namespace hesk::account
