// The usage lists and the invitation against the fake backend service, run as a child.

#include "desktop/account/usage_commands.h"

#include <gtest/gtest.h>

#include "desktop/account/invite_command.h"
#include "desktop/account/tests/usage_fixture.h"
#include "testing/http_server/refused_port.h"

namespace hesk::account {
namespace {

using UsageCommands = testing::SharedFakeBackendTest;

// The body alone decides the outcome here: a 500 carrying an object fails in the parser, while a
// 404 carrying a valid list succeeds. Replies are compared as dumped text, so key order, row order
// and number form all have to match the expected string exactly.
TEST_F(UsageCommands, AppRowsPassThroughOrFailWhole) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // the reply's JSON, or the start of the error
    bool ok;
  };
  // The raw string keeps both backslashes, so JSON reads a path with single ones. The dump has to
  // escape them again for the reply to equal this text.
  const std::string row = R"({"app":"C:\\Apps\\code.exe","count":3,"total_words":40,"last_used_ms":1700000000000})";
  const Case cases[] = {
      {"an empty list", 200, "[]", "[]", true},
      {"an error object", 500, R"({"error":"database locked"})", "parse app usage failed: ", false},
      {"a 404 with a valid list is the list", 404, "[" + row + "]", "[" + row + "]", true},
      {"a row without last_used_ms", 200, R"([{"app":"a","count":1,"total_words":2}])",
       "parse app usage failed: ", false},
      {"an unknown key is dropped", 200, R"([{"app":"a","count":1,"total_words":2,"last_used_ms":5,"icon":"x"}])",
       R"([{"app":"a","count":1,"total_words":2,"last_used_ms":5}])", true},
      {"a fractional count", 200, R"([{"app":"a","count":2.5,"total_words":2,"last_used_ms":5}])",
       "parse app usage failed: ", false},
      {"a count beyond the signed 64-bit range", 200,
       R"([{"app":"a","count":9223372036854775808,"total_words":2,"last_used_ms":5}])",
       "parse app usage failed: ", false},
      {"order and duplicates kept", 200,
       R"([{"app":"b","count":1,"total_words":1,"last_used_ms":1},{"app":"a","count":2,"total_words":2,"last_used_ms":2},)"
       R"({"app":"b","count":3,"total_words":3,"last_used_ms":3}])",
       R"([{"app":"b","count":1,"total_words":1,"last_used_ms":1},{"app":"a","count":2,"total_words":2,"last_used_ms":2},)"
       R"({"app":"b","count":3,"total_words":3,"last_used_ms":3}])",
       true},
  };
  for (const Case& c : cases) {
    fake_->script_answer("GET /v1/history/apps", c.status, c.body);
    auto reply = get_app_usage(f.app());
    // The assertion is fatal because the branches below use either the value or the error, and
    // only the one that matches c.ok exists.
    ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error());
    if (c.ok) {
      EXPECT_EQ(reply->dump(), c.expected) << c.name;
    } else {
      EXPECT_TRUE(reply.error().starts_with(c.expected)) << c.name << ": " << reply.error();
      // The prefix is 24 characters long, so an error of exactly 24 would carry no reason. It has
      // to be longer to pass.
      EXPECT_GT(reply.error().size(), c.expected.size()) << c.name << ": the reader's description is missing";
    }
  }
  // The fake is shared by the whole suite, so only the newest entry is examined; it belongs to the
  // last case above.
  auto received = fake_->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().method, "GET");
  EXPECT_EQ(received.back().path, "/v1/history/apps");
  EXPECT_EQ(received.back().query, "");
}

// A host with capitals and a trailing blank has to come back exactly as sent. A null target_app is
// a parse error for the reply, not an empty string.
TEST_F(UsageCommands, SiteRowsNeedTextTargets) {
  fake_->script_answer("GET /v1/history/sites", 200,
                       R"([{"host":"Docs.Example.com ","target_app":"chrome.exe","count":4,"last_used_ms":9}])");
  auto rows = get_site_usage(f.app());
  ASSERT_TRUE(rows) << rows.error();
  // Nothing is trimmed or lower-cased on the way.
  EXPECT_EQ(rows->dump(), R"([{"host":"Docs.Example.com ","target_app":"chrome.exe","count":4,"last_used_ms":9}])");

  fake_->script_answer("GET /v1/history/sites", 200,
                       R"([{"host":"a.com","target_app":null,"count":4,"last_used_ms":9}])");
  auto null_target = get_site_usage(f.app());
  ASSERT_FALSE(null_target);
  EXPECT_TRUE(null_target.error().starts_with("parse site usage failed: ")) << null_target.error();
}

// Three stages of absence are told apart: state without an endpoint, no state at all, and an
// endpoint that refuses connections. The first two give the same text, while the third gets each
// command's own request prefix.
TEST_F(UsageCommands, NoBackendOrNoAnswer) {
  testing::CommandFixture idle;  // no endpoint recorded
  EXPECT_EQ(get_app_usage(idle.app()).error(), "backend not started");
  EXPECT_EQ(get_site_usage(idle.app()).error(), "backend not started");
  EXPECT_EQ(send_invite_email(idle.app(), "a@x.test").error(), "backend not started");

  shell::testing::AppFixture bare;  // no backend state registered at all
  EXPECT_EQ(get_app_usage(bare.app).error(), "backend not started");

  test_http::RefusedPort gone;
  // This overwrites the address that SetUp recorded, but only in this test's own fixture. The
  // shared fake keeps running, and the next SetUp records its address afresh.
  f.backend_at(gone.url(), "s");
  EXPECT_TRUE(get_app_usage(f.app()).error().starts_with("get app usage failed: "));
  EXPECT_TRUE(get_site_usage(f.app()).error().starts_with("get site usage failed: "));
  EXPECT_TRUE(send_invite_email(f.app(), "a@x.test").error().starts_with("invite request failed: "));
}

// A success status gives "sent" whatever the body says. A 503 whose body contains the exact
// lower-case marker is still a successful reply, "fallback_mailto"; the other failures become an
// error made of the status and the body.
TEST_F(UsageCommands, InviteOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // the reply's JSON, or the whole error
    bool ok;
  };
  const Case cases[] = {
      {"201 without a body", 201, "", "text/plain", R"({"status":"sent"})", true},
      {"a success's body is never read", 200, "email_not_configured", "text/plain", R"({"status":"sent"})", true},
      {"503 naming it in JSON", 503, R"({"error":"email_not_configured"})", "application/json",
       R"({"status":"fallback_mailto"})", true},
      {"the test is case-sensitive", 503, "EMAIL_NOT_CONFIGURED", "text/plain",
       "invite send error 503 Service Unavailable: EMAIL_NOT_CONFIGURED", false},
      {"400 without a body", 400, "", "text/plain", "invite send error 400 Bad Request: ", false},
  };
  for (const Case& c : cases) {
    fake_->script_answer("POST /v1/invite", c.status, c.body, c.content_type);
    // The blanks and capitals are deliberate: the body check at the end shows that the address
    // goes out untouched.
    auto reply = send_invite_email(f.app(), " Someone@Example.com ");
    ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error());
    // The error is compared whole, unlike in the usage tests. With an empty body it therefore has
    // to end right after the colon and blank.
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.expected) << c.name;
  }
  auto received = fake_->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().path, "/v1/invite");
  EXPECT_EQ(received.back().body, R"({"to":" Someone@Example.com "})");
}

}  // namespace
}  // namespace hesk::account
