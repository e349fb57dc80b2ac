// The OpenAI link commands against the fake backend service: the status as the backend states
// it, the sign-in page and what may be opened, the time limit on the manual clock, and a refused
// disconnect that must not look like a dropped link.

#include "desktop/account/openai_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>

#include "desktop/account/tests/account_command_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/reply.h"

namespace hesk::account {
namespace {

using backend_client::OpenAIStatus;
using namespace std::chrono_literals;

// The largest value an expiry may carry in the table below: 9223372036854775807 comes back as a
// number, while one more no longer fits the type and comes back as no value.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The opener takes the place of the system's browser. It records each address handed to it and can
// be told to fail, so a test sees what would have been opened without anything starting.
class OpenAiCommandTest : public testing::AccountCommandTest {
 protected:
  platform::FakeUriOpener opener;
};

TEST_F(OpenAiCommandTest, TheStatusTakesOnlyValuesOfTheRightKind) {
  start_backend();
  struct Case {
    const char* body;
    int status;
    OpenAIStatus expected;
  };
  // The expected values stand in the order connected, expires_at, connected_at. A member of the
  // wrong kind falls back on its own and leaves its neighbours intact: with "yes" and 1.5 the
  // first row gives false and no expiry, yet keeps 1700000000. 1e3 counts as no integer although
  // its value is whole. The last row shows that the HTTP status is not looked at as long as the
  // body parses.
  const Case cases[] = {
      {R"({"connected":"yes","expires_at":1.5,"connected_at":1700000000})", 200, {false, std::nullopt, 1700000000}},
      {R"({})", 200, {false, std::nullopt, std::nullopt}},
      {R"([true,1,2])", 200, {false, std::nullopt, std::nullopt}},
      {R"({"connected":true,"expires_at":9223372036854775807,"connected_at":-5})", 200, {true, kMax, -5}},
      {R"({"connected":true,"expires_at":9223372036854775808,"connected_at":-9223372036854775809})",
       200,
       {true, std::nullopt, std::nullopt}},
      {R"({"connected":1,"expires_at":"1700000000","connected_at":{}})", 200, {false, std::nullopt, std::nullopt}},
      {R"({"connected":false,"expires_at":1e3,"connected_at":null})", 200, {false, std::nullopt, std::nullopt}},
      {R"({"connected":true,"expires_at":42})", 500, {true, 42, std::nullopt}},
  };
  for (const Case& c : cases) {
    fake->script_answer("GET /v1/openai-oauth/status", c.status, c.body);
    auto status = openai_status(fx.app);
    ASSERT_TRUE(status.has_value()) << c.body << ": " << status.error();
    EXPECT_EQ(*status, c.expected) << c.body;
  }
  // JSON of an unexpected shape, such as the array above, reads as not connected. Only a body that
  // is no JSON at all becomes an error, so a gateway's HTML page is not taken for a dropped link.
  fake->script_answer("GET /v1/openai-oauth/status", 502, "<html>bad gateway</html>", "text/html");
  auto status = openai_status(fx.app);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("parse failed: ")) << status.error();
}

TEST_F(OpenAiCommandTest, OnlyATextAddressOfAWebOrMailSchemeIsOpened) {
  start_backend();
  struct Case {
    const char* body;
    std::string outcome;  // the address answered, or the error
    bool ok;
  };
  // The last row needs the delimiter x, because the body itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string too early.
  const Case cases[] = {
      {R"({"auth_url":"https://auth.example.test/authorize?state=1"})", "https://auth.example.test/authorize?state=1",
       true},
      {R"({"auth_url":42})", "no auth_url in response", false},
      {R"(["https://auth.example.test/"])", "no auth_url in response", false},
      {R"({"url":"https://auth.example.test/"})", "no auth_url in response", false},
      {R"({"auth_url":"file:///etc/passwd"})", "refusing to open scheme: file:///etc/passwd", false},
      {R"x({"auth_url":"javascript:alert(1)"})x", "refusing to open scheme: javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    fake->script_answer("POST /v1/openai-oauth/initiate", 200, c.body);
    auto url = openai_connect(fx.app, opener);
    ASSERT_EQ(url.has_value(), c.ok) << c.body;
    EXPECT_EQ(url ? *url : url.error(), c.outcome) << c.body;
  }
  // Only the one good address reached the opener.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://auth.example.test/authorize?state=1"});

  // Set only after the list of opened addresses has been compared, since from here on even a good
  // address ends in an error, with the opener's own words after the prefix.
  opener.fail_with("no browser");
  fake->script_answer("POST /v1/openai-oauth/initiate", 200, R"({"auth_url":"https://auth.example.test/"})");
  EXPECT_EQ(openai_connect(fx.app, opener).error(), "failed to open: no browser");
  fake->script_answer("POST /v1/openai-oauth/initiate", 200, "not json", "text/plain");
  EXPECT_TRUE(openai_connect(fx.app, opener).error().starts_with("parse failed: "));
}

TEST_F(OpenAiCommandTest, AStatusThatDoesNotArriveInFiveSecondsFails) {
  test_http::LoopbackServer server;
  auto hold = server.gate();
  server.reply("GET", "/v1/openai-oauth/status", test_http::Reply::json(R"({"connected":true})").held_by(hold));
  *backend->endpoint.lock() = backend_client::BackendEndpoint{server.url(), "s3cret"};

  // The command blocks until an answer or the time limit arrives, so it runs on its own thread
  // while this one moves the clock.
  auto call = std::async(std::launch::async, [&] { return openai_status(fx.app); });
  ASSERT_TRUE(hold->wait_arrivals(1));
  // The clock may move only once the command is waiting on it. Advanced earlier, the 4999 ms could
  // pass before the limit was set, and the limit would then lie further ahead than the test
  // assumes.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, shell::testing::kRealBound));
  fx.clock->advance(4999ms);
  // A wait of zero only asks whether the call has ended. At 4999 ms it must still be running; the
  // next millisecond makes the full 5000.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "gave up before its time";
  fx.clock->advance(1ms);
  ASSERT_EQ(call.wait_for(shell::testing::kRealBound), std::future_status::ready);
  auto status = call.get();
  // The held answer is let go only after the result is in, so the failure can come from nothing
  // but the time limit.
  hold->open();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("status failed: ")) << status.error();
}

TEST_F(OpenAiCommandTest, ARefusedDisconnectIsNotReportedAsDone) {
  start_backend();
  ASSERT_TRUE(openai_disconnect(fx.app).has_value());
  EXPECT_EQ(requests_to("DELETE", "/v1/openai-oauth/disconnect").size(), 1u);
  fake->script_answer("DELETE /v1/openai-oauth/disconnect", 200, "");
  EXPECT_TRUE(openai_disconnect(fx.app).has_value());
  // The message is built from the status line. The body's "kept" does not appear in it.
  fake->script_answer("DELETE /v1/openai-oauth/disconnect", 500, R"({"error":"kept"})");
  EXPECT_EQ(openai_disconnect(fx.app).error(), "disconnect error: 500 Internal Server Error");
}

TEST_F(OpenAiCommandTest, WithoutARunningBackendAllThreeAreNotReady) {
  // The first pass has no backend started, the second a poisoned state lock. These commands give
  // the same answer to both.
  for (int poisoned = 0; poisoned < 2; ++poisoned) {
    if (poisoned) poison_backend_state();
    EXPECT_EQ(openai_connect(fx.app, opener).error(), "backend not ready");
    EXPECT_EQ(openai_status(fx.app).error(), "backend not ready");
    EXPECT_EQ(openai_disconnect(fx.app).error(), "backend not ready");
  }
  EXPECT_TRUE(opener.opened().empty());
}

}  // namespace
}  // namespace hesk::account
