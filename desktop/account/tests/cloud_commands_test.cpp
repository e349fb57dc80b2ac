// The cloud account commands against the fake backend service, which also answers the cloud
// account service's sign-in and sign-up.

#include "desktop/account/cloud_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/account/tests/cloud_backend_fixture.h"
#include "testing/http_server/refused_port.h"

namespace hesk::account {
namespace {

using backend_client::CloudAccount;
using backend_client::CloudAuthResponse;
using backend_client::CloudStatus;

using AuthCall = std::function<support::Result<CloudAuthResponse>(
    const shell::AppHandle&, backend_client::BackendState&, std::string_view, std::string_view)>;

// Runs sign-in, sign-up, sign-out and status against one fake server that plays both the cloud
// service and the backend, so its request log shows who was asked, in what order and with which
// credentials. Signing in takes two requests: email and password go to the cloud service, then the
// token it returns is put to the backend. Login and sign-up share a table, which holds both to the
// same behaviour. A scripted answer stays in force until it is replaced or cleared, so one script
// can serve several calls.
struct AuthCommand {
  const char* name;
  AuthCall call;
  // Path only; the tests put "POST " before it to script an answer or to compare with the log.
  const char* path;
  const char* done;  // how the hand-off failure begins
};

// The refusal cases pick a row by index, 0 for login and 1 for sign-up, so the order matters.
const AuthCommand kAuthCommands[] = {
    {"cloud_login", cloud_login, "/v1/auth/login", "signed in"},
    {"cloud_signup", cloud_signup, "/v1/auth/signup", "signed up"},
};

// What the fake answers to both commands when nothing is scripted for their paths.
const CloudAuthResponse kSignedIn{"cloud-token-1", CloudAccount{"acct-1", "a@x.test"}};

class CloudCommands : public testing::CloudBackendFixture {};

TEST_F(CloudCommands, SignInGoesToTheServiceWithoutTrailingSlashesAndTheBackendKeepsTheToken) {
  for (const AuthCommand& command : kAuthCommands) {
    for (const char* slashes : {"/", "//"}) {
      SCOPED_TRACE(std::string(command.name) + " with " + slashes);
      // A slash that was kept would show in the logged path: "//" before "/v1/auth/login" would
      // make it begin with three slashes, and the comparison below would fail.
      use_env(support::Env::hermetic().set("CLOUD_API_URL", fake.base_url() + slashes));
      // The log runs on through both loops, so each round looks only at the entries added after
      // this count.
      const std::size_t before = fake.received().size();
      // The password goes as given, even empty: the cloud service decides.
      auto answer = command.call(fx.app, backend, "a@x.test", "");
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, kSignedIn);

      auto received = fake.received();
      // Exactly two new entries, the sign-in and then the token storage; asserted first because
      // both are indexed below.
      ASSERT_EQ(received.size(), before + 2);
      EXPECT_EQ(received[before].method + " " + received[before].path, std::string("POST ") + command.path);
      EXPECT_EQ(received[before].body, R"({"email":"a@x.test","password":""})");
      EXPECT_FALSE(received[before].header("Authorization")) << "nothing of ours goes to the cloud service";
      EXPECT_EQ(received[before + 1].method + " " + received[before + 1].path, "PUT /v1/cloud/token");
      EXPECT_EQ(received[before + 1].body, R"({"token":"cloud-token-1"})");
      // The backend's secret belongs on the storage request alone.
      EXPECT_EQ(received[before + 1].header("Authorization"), "Bearer " + fake.secret());
    }
  }
  // The backend was handed only the token, so it reports a connection without an email.
  EXPECT_EQ(get_cloud_status(fx.app, backend), (CloudStatus{true, std::nullopt}));
  ASSERT_TRUE(cloud_logout(fx.app, backend));
  EXPECT_EQ(trail().back(), "DELETE /v1/cloud/token");
  EXPECT_EQ(get_cloud_status(fx.app, backend), (CloudStatus{false, std::nullopt}));
}

TEST_F(CloudCommands, TheServicesRefusalsBecomeTheirTextsAndNothingIsStored) {
  // 199 bytes and then a two-byte character: the cut at 200 bytes must not split it.
  const std::string straddling = std::string(199, 'h') + "é" + std::string(800, 'h');
  struct Case {
    const char* name;
    int command;  // index into kAuthCommands
    int status;
    std::string body;
    const char* content_type;
    std::string expected;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  // An error member that is text becomes the message; otherwise the body itself does, cut to at
  // most 200 bytes. In the straddling body the two-byte character takes bytes 200 and 201, so the
  // cut falls back to the 199 letters before it. An HTTP 200 without the account is a failure too,
  // with a text of its own.
  const Case cases[] = {
      {"401 with an error member", 0, 401, R"({"error":"wrong password"})", "application/json",
       "login error: wrong password"},
      {"409 with an error member", 1, 409, R"({"error":"email already registered"})", "application/json",
       "signup error: email already registered"},
      {"a 1,000-byte page", 0, 500, std::string(1000, 'p'), "text/plain", "login error: " + std::string(200, 'p')},
      {"a long page cut at a character", 1, 502, straddling, "text/html", "signup error: " + std::string(199, 'h')},
      {"an error member that is not text", 0, 400, R"({"error":7})", "application/json", R"(login error: {"error":7})"},
      {"200 without the account", 0, 200, R"({"token":"t"})", "application/json", "parse login response: ", true},
      {"200 without the account, sign-up", 1, 200, R"({"token":"t"})", "application/json",
       "parse signup response: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthCommand& command = kAuthCommands[c.command];
    fake.script_answer(std::string("POST ") + command.path, c.status, c.body, c.content_type);
    const std::size_t before = fake.received().size();
    auto answer = command.call(fx.app, backend, "a@x.test", "pw");
    ASSERT_FALSE(answer);
    if (c.prefix) {
      EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
      // The parser's exact wording is left open, but it has to name the missing member.
      EXPECT_NE(answer.error().find("account"), std::string::npos) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.expected);
    }
    EXPECT_EQ(fake.received().size(), before + 1) << "no token storage after a refused sign-in";
    fake.clear_answers();
  }
}

TEST_F(CloudCommands, ABackendThatDoesNotKeepTheTokenFailsTheSignIn) {
  // Only the storage step fails here, so the error must say that the sign-in itself went through.
  fake.script_answer("PUT /v1/cloud/token", 500, R"({"error":"disk full"})");
  for (const AuthCommand& command : kAuthCommands) {
    auto answer = command.call(fx.app, backend, "a@x.test", "pw");
    ASSERT_FALSE(answer) << command.name;
    // The text carries the HTTP status and its phrase, not the backend's own "disk full".
    EXPECT_EQ(answer.error(), std::string(command.done) +
                                  ", but the backend did not keep the sign-in: store token error: 500 Internal "
                                  "Server Error");
  }
}

TEST_F(CloudCommands, WithoutABackendTheSignInStandsAloneAndTheRestIsRefused) {
  stop_backend();
  for (const AuthCommand& command : kAuthCommands) {
    auto answer = command.call(fx.app, backend, "a@x.test", "pw");
    ASSERT_TRUE(answer) << command.name << ": " << answer.error();
    EXPECT_EQ(*answer, kSignedIn);
  }
  // Both sign-ins reached the cloud service, and no PUT follows because there is no endpoint to
  // take the token.
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST /v1/auth/login", "POST /v1/auth/signup"}));
  EXPECT_EQ(cloud_logout(fx.app, backend).error(), "backend not started");
  EXPECT_EQ(get_cloud_status(fx.app, backend).error(), "backend not started");
  // Still two: the refused sign-out and status query sent nothing.
  EXPECT_EQ(fake.received().size(), 2u);
}

TEST_F(CloudCommands, TheStatusIsReadWhateverTheHttpStatusSays) {
  // The body decides, so a 404 with a readable status is an answer. The extra "plan" member is
  // ignored.
  fake.script_answer("GET /v1/cloud/status", 404, R"({"connected":true,"email":"a@x.test","plan":"pro"})");
  EXPECT_EQ(get_cloud_status(fx.app, backend), (CloudStatus{true, std::string("a@x.test")}));
  // Without "connected" the body is no status, even under HTTP 200.
  fake.script_answer("GET /v1/cloud/status", 200, R"({"email":"a@x.test"})");
  auto missing = get_cloud_status(fx.app, backend);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("parse cloud status: ")) << missing.error();

  // A refused connection has a different text from an answer that cannot be parsed, so a caller
  // can tell the two apart.
  test_http::RefusedPort gone;
  *backend.endpoint.lock() = backend_client::BackendEndpoint{gone.url(), fake.secret()};
  auto unreachable = get_cloud_status(fx.app, backend);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("cloud status failed: ")) << unreachable.error();
}

}  // namespace
}  // namespace hesk::account
