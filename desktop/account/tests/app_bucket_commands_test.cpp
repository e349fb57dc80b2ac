// The workspace commands: the backend (the fake service, as a child) names the workspace server,
// here a loopback server, and these commands call it with the sign-in the backend holds.

#include "desktop/account/app_bucket_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "desktop/account/tests/usage_fixture.h"
#include "desktop/backend_client/tests/clock_pump.h"
#include "support/base/spawn_thread.h"
#include "support/json/value.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::account {
namespace {

using support::json::Object;
using support::json::Value;

// Leaves out last_run_at, last_run_outcome, background, focus_areas, style and updated_at, so the
// strict reading test can see them filled in as null or [].
constexpr const char* kInsights = R"({"run_stats":{"run_count":4,"skipped_count":1},"knowledge":{"domains":["audio"]},)"
                                  R"("buckets":[{"bucket_key":"coding","version":2,"speech_patterns":["terse"]}]})";

// Two services take part: the shared fake backend says who is signed in and where the workspace
// server is, and the loopback server plays that workspace server. The routes set here are the
// defaults, which a test overrides by calling reply again for the same route.
class AppBucketCommands : public testing::SharedFakeBackendTest {
 protected:
  void SetUp() override {
    SharedFakeBackendTest::SetUp();
    server.reply("POST", "/v1/runtime/profile/buckets/override", test_http::Reply::empty(204));
    server.reply("GET", "/v1/runtime/profile/buckets", test_http::Reply::json(R"({"apps":{"code.exe":"coding"}})"));
    server.reply("GET", "/v1/runtime/profile/insights", test_http::Reply::json(kInsights));
  }

  // The enterprise status the backend answers from now on.
  void status(Value token, Value server_url, Value org = Value()) {
    // Connected stays true in every answer, so a refusal in these tests comes from the token or
    // the address. A default Value is sent as null.
    fake_->script_answer("GET /v1/enterprise/status", 200,
                         Value(Object{{"connected", true},
                                      {"server_url", std::move(server_url)},
                                      {"active_org_id", std::move(org)},
                                      {"token", std::move(token)}})
                             .dump());
  }
  void signed_in(Value org = Value()) { status("ws-tok", server.url(), std::move(org)); }

  test_http::LoopbackServer server;
};

TEST_F(AppBucketCommands, MissingSignInStopsBeforeTheServer) {
  struct Case {
    const char* name;
    Value token;
    Value server_url;
    std::string expected;
  };
  // The first row lacks both values and expects the sign-in message, which fixes the order of the
  // checks: token first, then address. Blank text counts as missing for both.
  const Case cases[] = {
      {"neither token nor address", Value(), Value(), "not signed in to a workspace"},
      {"a blank token whatever the address", "  \t", "http://127.0.0.1:9", "not signed in to a workspace"},
      {"a blank address", "tok", "   ", "workspace server URL not configured"},
      {"no address", "tok", Value(), "workspace server URL not configured"},
  };
  for (const Case& c : cases) {
    status(c.token, c.server_url);
    EXPECT_EQ(set_app_bucket(f.app(), "code.exe", "coding").error(), c.expected) << c.name;
    EXPECT_EQ(get_app_buckets(f.app()).error(), c.expected) << c.name;
    EXPECT_EQ(get_profile_insights(f.app()).error(), c.expected) << c.name;
  }
  // Four rows by three commands make twelve refused calls, none of which reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AppBucketCommands, BucketMoveGoesToOneCleanPath) {
  // The three trailing slashes must be gone from the requested path, which would otherwise start
  // with "////v1".
  status("ws-tok", server.url() + "///", "org-7");
  auto moved = set_app_bucket(f.app(), "C:\\Apps\\code.exe", "coding");
  ASSERT_TRUE(moved) << moved.error();
  // A 204 carries no body, so the command answers a JSON null.
  EXPECT_TRUE(moved->is_null());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/runtime/profile/buckets/override");
  // In this raw string the doubled backslashes are JSON escapes: the server reads back the same
  // path, with single backslashes, that was passed in above.
  EXPECT_EQ(requests[0].body, R"({"app_key":"C:\\Apps\\code.exe","bucket_key":"coding"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ws-tok");
  EXPECT_EQ(requests[0].header("x-tolvane-org-id"), "org-7");
}

TEST_F(AppBucketCommands, OrgHeaderOnlyForANonBlankWorkspace) {
  // Absent, empty and blank are all to be treated as no workspace.
  const Value orgs[] = {Value(), Value(""), Value("  ")};
  for (const Value& org : orgs) {
    signed_in(org);
    ASSERT_TRUE(set_app_bucket(f.app(), "a", "b"));
    ASSERT_TRUE(get_app_buckets(f.app()));
    ASSERT_TRUE(get_profile_insights(f.app()));
  }
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.header("x-tolvane-org-id").has_value()) << request.path;
  }
  signed_in("org-2");
  ASSERT_TRUE(get_app_buckets(f.app()));
  ASSERT_TRUE(get_profile_insights(f.app()));
  auto requests = server.requests();
  // Three workspaces by three commands gave nine requests, at indexes 0 to 8; the two calls made
  // for org-2 are therefore at 9 and 10.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[9].header("x-tolvane-org-id"), "org-2");
  EXPECT_EQ(requests[10].header("x-tolvane-org-id"), "org-2");
}

TEST_F(AppBucketCommands, BucketMoveStatuses) {
  signed_in();
  server.reply("POST", "/v1/runtime/profile/buckets/override",
               test_http::Reply::json(R"({"error":"not a member"})", 403));
  // The error is built from the status; the body's "not a member" does not appear in it.
  EXPECT_EQ(set_app_bucket(f.app(), "a", "b").error(), "set app bucket failed: HTTP 403 Forbidden");
  server.reply("POST", "/v1/runtime/profile/buckets/override", test_http::Reply::empty(204));
  auto done = set_app_bucket(f.app(), "a", "b");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), "null");
}

TEST_F(AppBucketCommands, BucketMoveGivesUpAfterTenSeconds) {
  signed_in();
  // The gate holds the server's answer back, so that only the command's own time limit can end the
  // call.
  auto hold = server.gate();
  server.reply("POST", "/v1/runtime/profile/buckets/override", test_http::Reply::empty(204).held_by(hold));
  // Written by the thread and read here only after the join; the flag is atomic because this
  // thread polls it meanwhile.
  std::optional<support::Result<Value>> result;
  std::atomic<bool> finished{false};
  auto body = support::spawn_thread("bucket-move", [&] {
    result = set_app_bucket(f.app(), "a", "b");
    finished = true;
  });
  // The clock may move only once the request has arrived, or steps could pass before the call has
  // begun to wait.
  ASSERT_TRUE(hold->wait_arrivals(1));
  const auto sent_at = f.fixture.clock->now();
  // Ten steps of one second bring the test's clock exactly to the limit without ten seconds of
  // real waiting.
  const bool pumped = backend_client::testing::pump_clock(*f.fixture.clock, std::chrono::seconds(1), 10,
                                                          [&] { return finished.load(); });
  // The give-up ends the call on its own thread just after the last step: wait for it before
  // letting the held answer through, or the answer can win. A call that never gives up is let
  // through after the real bound, and fails below.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!finished && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  if (!finished) hold->open();
  (void)body.join();
  // Releases the held answer also when the call gave up by itself, so the server is not left
  // waiting on the gate.
  hold->open();
  EXPECT_TRUE(pumped);
  EXPECT_EQ(f.fixture.clock->now() - sent_at, std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().starts_with("set app bucket failed: ")) << result->error();
  // Only the prefix and the words "timed out" are required, which leaves the rest of the
  // transport's message free.
  EXPECT_NE(result->error().find("timed out"), std::string::npos) << result->error();
}

TEST_F(AppBucketCommands, ProfileInsightsReadStrictly) {
  signed_in();
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the reply's JSON, or the start of the error
    bool ok;
  };
  // The rows separate required from optional parts: run_stats, knowledge and a bucket's version
  // must be there, while a missing buckets list becomes [] and an empty knowledge object is
  // accepted and filled in.
  const Case cases[] = {
      {"defaults filled, unknown keys dropped", kInsights,
       R"({"run_stats":{"run_count":4,"skipped_count":1,"last_run_at":null,"last_run_outcome":null},)"
       R"("knowledge":{"background":null,"domains":["audio"],"focus_areas":[]},)"
       R"("buckets":[{"bucket_key":"coding","style":[],"speech_patterns":["terse"],"version":2,"updated_at":null}]})",
       true},
      {"no buckets", R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"extra":1})",
       R"({"run_stats":{"run_count":0,"skipped_count":0,"last_run_at":null,"last_run_outcome":null},)"
       R"("knowledge":{"background":null,"domains":[],"focus_areas":[]},"buckets":[]})",
       true},
      {"no knowledge", R"({"run_stats":{"run_count":0,"skipped_count":0}})", "parse profile insights: ", false},
      {"no run statistics", R"({"knowledge":{}})", "parse profile insights: ", false},
      {"a bucket without version",
       R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"buckets":[{"bucket_key":"x"}]})",
       "parse profile insights: ", false},
      {"an HTML error page", "<html>502</html>", "parse profile insights: ", false},
  };
  for (const Case& c : cases) {
    // The rows that must fail are served with 502 and still expect the parse error, so the message
    // comes from reading the body and not from the status.
    server.reply("GET", "/v1/runtime/profile/insights", test_http::Reply::text(c.body, c.ok ? 200 : 502));
    auto reply = get_profile_insights(f.app());
    ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error());
    if (c.ok) {
      // The whole text is compared, so an unknown key that slipped through, such as "extra" in the
      // second row, would fail here.
      EXPECT_EQ(reply->dump(), c.expected) << c.name;
    } else {
      EXPECT_TRUE(reply.error().starts_with(c.expected)) << c.name << ": " << reply.error();
    }
  }
}

TEST_F(AppBucketCommands, BucketDocumentPassesThroughWhateverItIs) {
  status("ws-tok", server.url() + "/");
  struct Case {
    std::string body;
    int status;
    std::string expected;
  };
  // The 401 row shows that this command does not judge the status: the error document comes back
  // as a normal result, whereas a 403 makes set_app_bucket fail.
  const Case cases[] = {
      {R"({"apps":{"code.exe":"coding"},"buckets":["coding"]})", 200,
       R"({"apps":{"code.exe":"coding"},"buckets":["coding"]})"},
      {"null", 200, "null"},
      {R"({"error":"expired"})", 401, R"({"error":"expired"})"},
  };
  for (const Case& c : cases) {
    server.reply("GET", "/v1/runtime/profile/buckets", test_http::Reply::json(c.body, c.status));
    auto reply = get_app_buckets(f.app());
    ASSERT_TRUE(reply) << c.body << ": " << reply.error();
    EXPECT_EQ(reply->dump(), c.expected);
  }
  // An empty body is not JSON, unlike the text null above, so this one is an error.
  server.reply("GET", "/v1/runtime/profile/buckets", test_http::Reply::text(""));
  auto empty = get_app_buckets(f.app());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("parse app buckets: ")) << empty.error();
  // The address was given with a trailing slash, so this also checks that each of the four
  // requests went out with a single slash before v1.
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/v1/runtime/profile/buckets");
}

TEST_F(AppBucketCommands, NoBackendMeansNoRequestAtAll) {
  // Counted beforehand because the fake is shared and may already have received requests.
  const std::size_t before = fake_->received().size();
  // A separate app with no backend recorded, although the shared fake is running; the commands
  // must stop at the endpoint lookup, before asking for the sign-in status.
  testing::CommandFixture idle;
  EXPECT_EQ(get_app_buckets(idle.app()).error(), "backend not started");
  EXPECT_EQ(get_profile_insights(idle.app()).error(), "backend not started");
  EXPECT_EQ(set_app_bucket(idle.app(), "a", "b").error(), "backend not started");
  EXPECT_EQ(fake_->received().size(), before);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace hesk::account
