/*
 * Checks how thread requests are built and how their replies are read: which message counts as the
 * answer, how an id is escaped into the path, which endpoint and token are used, and what each
 * failure says. The fixture tests share one fake backend for the whole suite, so each test clears
 * the scripted answers and notes how many requests had already arrived before it sends its own. A
 * test scripts a reply for a route, makes the call, then compares both the result and the request
 * that reached the fake. The timeout test uses its own silent server and moves a manual clock
 * instead of waiting.
 */
#include "desktop/assistant/kelo_threads.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/assistant/tests/kelo_fixture.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::assistant {
namespace {

using support::json::Value;

// What the fake backend's assistant routes accept as the bearer token.
constexpr const char* kAssistantToken = "kelo-token";

// The search settles on the newest message whose role is "assistant". If that one's content is an
// array or null, the result is nullopt; it does not fall back to the usable "A1" before it.
TEST(KeloLastAnswer, TheLastAssistantMessageDecidesAndOnlyAStringContentIsAnAnswer) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"last assistant content",
       R"({"data":{"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"A2"},)"
       R"({"role":"user","content":"q2"}]}})",
       "A2"},
      {"latest of several",
       R"({"data":{"messages":[{"role":"assistant","content":"A1"},{"role":"assistant","content":"A3"}]}})", "A3"},
      {"array content",
       R"({"data":{"messages":[{"role":"assistant","content":"A1"},{"role":"assistant","content":[1]}]}})",
       std::nullopt},
      {"null content",
       R"({"data":{"messages":[{"role":"assistant","content":"A1"},{"role":"assistant","content":null}]}})",
       std::nullopt},
      {"roles that are not strings are skipped",
       R"({"data":{"messages":[{"role":"assistant","content":"A1"},{"role":7,"content":"x"},{"content":"y"}]}})", "A1"},
      {"no assistant", R"({"data":{"messages":[{"role":"user","content":"q"}]}})", std::nullopt},
      {"no data", R"({"messages":[{"role":"assistant","content":"A1"}]})", std::nullopt},
      {"messages not an array", R"({"data":{"messages":{"role":"assistant","content":"A1"}}})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = Value::parse(c.reply);
    // Keeps a typo in a row's JSON from passing as a row that expects nullopt.
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(last_assistant_content(*reply), c.answer) << c.name;
  }
}

class KeloThreadsTest : public ::testing::Test {
 protected:
  // Started once for the suite, so requests pile up across tests and only `earlier` tells them
  // apart.
  static void SetUpTestSuite() { fake = new backend_client::testing::FakeBackendProgram("threads-secret"); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake->ok());
    fake->clear_answers();
    // The index of the first request that belongs to this test. It is read after the fake is known
    // to be up and before the test sends anything.
    earlier = fake->received().size();
  }
  // The thread requests this test sent.
  std::vector<backend_client::testing::FakeRequest> assistant_requests() {
    std::vector<backend_client::testing::FakeRequest> out;
    auto all = fake->received();
    for (std::size_t i = earlier; i < all.size(); ++i) {
      // Only paths containing "/threads" count, so other requests to the fake do not disturb the
      // expected totals.
      if (all[i].path.find("/threads") != std::string::npos) out.push_back(std::move(all[i]));
    }
    return out;
  }

  std::size_t earlier = 0;

  static backend_client::testing::FakeBackendProgram* fake;
};

backend_client::testing::FakeBackendProgram* KeloThreadsTest::fake = nullptr;

TEST_F(KeloThreadsTest, AThreadIdStaysOnePathSegmentAndTrailingSlashesGo) {
  testing::KeloFixture k;
  // Three extra slashes on the stored address; the path expected below still starts with a single
  // one.
  k.store_credentials(fake->base_url() + "///", kAssistantToken);
  fake->script_answer("GET /v1/kelo/threads/{thread_id}", 200,
                      R"({"data":{"messages":[{"role":"assistant","content":"done it"}]}})");
  // Each special character would change the URL if left raw: "/" adds a segment, "?" starts the
  // query and "#" starts the fragment. Escaped they become %2F, %3F and %23.
  auto answer = kelo_fetch_thread(k.fx.app, *k.state, "a/b?c#d");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "done it");
  auto messages = kelo_thread_messages(k.fx.app, *k.state, "a/b?c#d");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ((*messages)["data"]["messages"][0]["content"].as_string(), "done it") << "passed through unchanged";

  const auto requests = assistant_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/kelo/threads/a%2Fb%3Fc%23d");
    EXPECT_EQ(request.query, "page=1&pageSize=50");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kAssistantToken);
  }
}

TEST_F(KeloThreadsTest, TheDirectEndpointWinsOverStoredCredentials) {
  // Both variables are set before the fixture is built. The stored credentials name another host
  // and token, so a request seen by the fake with kAssistantToken can only come from the direct
  // settings. This route also has its own path and a page size of 30 rather than 50.
  testing::KeloFixture k(support::Env::hermetic()
                             .set("TOLVANE_KELO_DIRECT", fake->base_url() + "/")
                             .set("TOLVANE_KELO_DIRECT_TOKEN", kAssistantToken));
  k.store_credentials("https://stored.test", "stored-token");
  fake->script_answer("GET /api/tolvane/threads", 200, R"({"data":{"threads":[{"id":"t1","title":"One"}]}})");
  auto threads = kelo_list_threads(k.fx.app, *k.state);
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_EQ(threads->dump(), R"({"data":{"threads":[{"id":"t1","title":"One"}]}})");
  const auto requests = assistant_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/tolvane/threads");
  EXPECT_EQ(requests[0].query, "page=1&pageSize=30");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kAssistantToken);
}

TEST_F(KeloThreadsTest, FailuresNameWhatWentWrong) {
  testing::KeloFixture k;
  EXPECT_EQ(kelo_list_threads(k.fx.app, *k.state).error(), "not connected to Kelo");

  k.store_credentials("http://kelo.example.com", kAssistantToken);
  const auto insecure = kelo_list_threads(k.fx.app, *k.state);
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("https://"), std::string::npos) << insecure.error();

  k.store_credentials(fake->base_url(), kAssistantToken);
  fake->script_answer("GET /v1/kelo/threads", 500, R"({"error":"database down"})");
  // Only the status is reported; the server's own "database down" text is left out.
  EXPECT_EQ(kelo_list_threads(k.fx.app, *k.state).error(), "kelo error (500)");
  fake->script_answer("GET /v1/kelo/threads/{thread_id}", 200, "<html>", "text/html");
  // The parser's message is taken from the parser itself, so a change in its wording does not
  // break this test.
  const std::string not_json = Value::parse("<html>").error().text();
  EXPECT_EQ(kelo_fetch_thread(k.fx.app, *k.state, "t1").error(), "bad response: " + not_json);
  EXPECT_EQ(assistant_requests().size(), 2u) << "the refused address got nothing";
}

TEST_F(KeloThreadsTest, AServerThatNeverAnswersFailsTheCommandAfterThirtySeconds) {
  test_http::LoopbackServer silent;
  auto never = silent.gate();
  silent.reply("GET", "/v1/kelo/threads", test_http::Reply::json("{}").held_by(never));
  testing::KeloFixture k;
  k.store_credentials(silent.url(), kAssistantToken);
  // The call blocks until the manual clock moves, so it needs a thread of its own while the test
  // drives the clock.
  auto call = std::async(std::launch::async, [&] { return kelo_list_threads(k.fx.app, *k.state); });
  ASSERT_TRUE(never->wait_arrivals(1));
  // The clock may move only once the call is waiting on it. Advancing earlier would let its 30
  // seconds start late, and the two steps below would no longer reach the limit.
  ASSERT_TRUE(k.fx.clock->wait_for_waiters(1, testing::kRealBound));
  // Stops at 29,999 ms, where the call must still be running; the next step of 1 ms lands exactly
  // on 30,000.
  k.fx.clock->advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "ended before 30 s";
  k.fx.clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(call.wait_for(testing::kRealBound), std::future_status::ready);
  const auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("kelo unreachable: ")) << result.error();
  EXPECT_NE(result.error().find("timed out after 30 s"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace hesk::assistant
