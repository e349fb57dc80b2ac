// The blocking call against the fake provider on the manual clock: retries and their pauses,
// final statuses, transport failures, what is sent, how replies read, and the usage rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/meeting/intelligence/tests/llm_call_fixture.h"
#include "support/json/value.h"
#include "support/log/log.h"
#include "testing/http_server/refused_port.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;
using test_llm::completion;
using test_llm::Route;
using test_llm::status_reply;
using test_llm::Usage;

using testing::kChatPrompt;
using testing::kDeploymentKey;
using testing::kMinutesPrompt;

class MeetingLlmCallTest : public testing::LlmCallFixture {};

TEST_F(MeetingLlmCallTest, ServerErrorsAreRetriedTwiceWithGrowingPauses) {
  // The bodies differ so that the error can be traced to the last attempt: it quotes "overloaded",
  // trimmed, and not "busy".
  provider.script(Route::minutes,
                  {status_reply(503, "busy"), status_reply(503, "busy"), status_reply(503, "  overloaded\n")});
  auto reply = run();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "meeting AI provider error (503) from 'deepseek': overloaded");
  EXPECT_EQ(provider.request_count(), 3u);
  // The pause doubles from 800 ms to 1600 ms. There is none after the third failure, since no
  // further attempt follows.
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms, 1600ms}));
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[meeting_engine] LLM transient error; retrying"), 2u);
  const auto warnings = logs.sink().events();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front().fields, (support::log::Fields{{"attempt", "1"}, {"status", "503"}, {"delay_ms", "800"}}));
  expect_key_never_logged();
  // Three attempts leave a single usage row: it belongs to the call as a whole, not to each
  // request.
  ASSERT_EQ(usage_rows().size(), 1u);
  EXPECT_EQ(usage_rows()[0].result_status, "error");
}

TEST_F(MeetingLlmCallTest, RateLimitsPauseAsRetryAfterSays) {
  struct Case {
    const char* retry_after;
    std::vector<support::Duration> pauses;
  };
  // The header is read as seconds and kept between 1 and 30, so "0" waits 1 s and "120" waits 30
  // s. A date is not read as a wait; the pauses then fall back to 2 s, doubled to 4 s for the
  // second.
  const Case cases[] = {
      {"0", {1s, 1s}},
      {"120", {30s, 30s}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {2000ms, 4000ms}},
  };
  for (const Case& c : cases) {
    provider.reset();
    // A new recording clock over the same manual clock starts with an empty list of pauses. It has
    // to be put into the services as well, or the pauses of this case would go to the previous
    // one.
    clock = std::make_shared<testing::PauseRecordingClock>(manual);
    services.clock = clock;
    provider.script(Route::minutes, {status_reply(429, "slow", c.retry_after), status_reply(429, "slow", c.retry_after),
                                     status_reply(429, "slow down", c.retry_after)});
    auto reply = run();
    ASSERT_FALSE(reply) << c.retry_after;
    EXPECT_EQ(reply.error(), "meeting AI rate-limited (429) by 'deepseek'. slow down");
    EXPECT_EQ(clock->pauses(), c.pauses) << c.retry_after;
  }
}

TEST_F(MeetingLlmCallTest, ARetriedCallReturnsTheReplyWithItsWholeLatency) {
  // The failures are of different kinds but share one attempt count. The 500 on the first attempt
  // pauses 800 ms; the 429 on the second has no usable header and takes the second step of its own
  // scale, 4000 ms rather than 2000. Together they make the latency of 4800 ms.
  provider.script(Route::minutes, {status_reply(500, "oops"), status_reply(429, "slow"), completion("  minutes  ")});
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "minutes");
  EXPECT_EQ(reply->provider, "deepseek");
  EXPECT_EQ(reply->model, "deepseek-v4-pro");
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms, 4000ms}));
  // Only the pauses took time on this clock.
  EXPECT_EQ(reply->latency_ms, 4800u);
}

TEST_F(MeetingLlmCallTest, OtherStatusesFailAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Statuses 401 and 403 share one text, 400 and 404 another, and 418 gets the general one. The
  // first case also shows the limit on quoted bodies: 1000 characters are cut to 800, followed by
  // "...".
  const Case cases[] = {
      {401, std::string(1000, 'x'),
       "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. " +
           std::string(800, 'x') + "..."},
      {400, "bad model",
       "meeting AI bad request (400) for 'deepseek' — likely an unsupported model or parameter. bad model"},
      {403, "no",
       "meeting AI authentication failed (403) for 'deepseek' — the API key is missing, invalid, or expired. no"},
      {404, "no", "meeting AI bad request (404) for 'deepseek' — likely an unsupported model or parameter. no"},
      {418, "tea", "meeting AI provider error (418) from 'deepseek': tea"},
  };
  for (const Case& c : cases) {
    provider.reset();
    // The second reply would succeed, so a mistaken retry would turn the expected failure into a
    // success and be noticed at once.
    provider.script(Route::minutes, {status_reply(c.status, c.body), completion("never asked for")});
    auto reply = run();
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error(), c.text);
    EXPECT_EQ(provider.request_count(), 1u) << c.status;
  }
  // The clock is shared by all the cases, so this one check covers every status in the table.
  EXPECT_TRUE(clock->pauses().empty());
}

TEST_F(MeetingLlmCallTest, ErrorBodiesQuotingTheKeyAreMaskedBeforeTheyAreShownOrLogged) {
  // The key appears twice, once bare and once after "Bearer", with another key-shaped string in
  // between. In the masked text the word "Bearer" disappears along with its key, while the
  // surrounding punctuation stays.
  const std::string body = "Incorrect API key provided: " + std::string(kDeploymentKey) +
                           ". Also tried sk-proj-0a1b2c3d4e5f6a7b and Bearer " + std::string(kDeploymentKey) + ".";
  const std::string masked = "Incorrect API key provided: [redacted]. Also tried [redacted] and [redacted].";
  // Blocking and streamed calls must mask alike, so the same body is served on the route each of
  // them uses.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "blocking");
    provider.reset();
    provider.script(streamed ? Route::meeting_chat : Route::minutes, {status_reply(401, body)});
    auto reply = streamed ? stream() : run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. " +
                  masked);
    // Logs the finished error text, so that the check after the loop also covers what a caller
    // would write to the log.
    support::log::warn("test", "failed", {{"error", reply.error()}});
  }
  expect_key_never_logged();
}

TEST_F(MeetingLlmCallTest, UnreachableProviderFailsAfterThreeAttemptsWithTheNetworkHint) {
  test_http::RefusedPort refused;
  support::Env env = *services.env;
  env.set(std::string(kProviderBaseUrlVariable), refused.url());
  use(env);
  services.env = std::make_shared<const support::Env>(env);
  auto reply = run();
  ASSERT_FALSE(reply);
  // The middle of the message describes the transport failure and is left open; only the start and
  // the closing hint are fixed. A connection that cannot be made is retried with the same pauses
  // as a server error.
  EXPECT_EQ(reply.error().rfind("meeting AI request to 'deepseek' failed: ", 0), 0u) << reply.error();
  EXPECT_TRUE(reply.error().ends_with(" — check network / provider availability")) << reply.error();
  EXPECT_EQ(reply.error().find(kDeploymentKey), std::string::npos);
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms, 1600ms}));
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[meeting_engine] LLM request errored; retrying"), 2u);
  expect_key_never_logged();
}

TEST_F(MeetingLlmCallTest, ProviderThatNeverAnswersTimesOutOnEachAttempt) {
  auto hang = provider.gate();
  provider.answer(Route::minutes, completion("too late").held_by(hang));
  // The call runs in the background because it blocks until its time-out, and this thread has to
  // move the clock to get it there.
  testing::BackgroundLlmCall call([&] { return run(30); });
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(hang->wait_arrivals(attempt));
    // The request must have arrived and the call must be waiting on the clock before time moves.
    // Advancing sooner could pass by a deadline that is not set yet, and the attempt would then
    // never expire.
    ASSERT_TRUE(manual->wait_for_waiters(1, test_http::kRealWaitBound));
    // After 29 of the 30 seconds no new attempt has begun; the last second ends this one.
    // Advancing in two steps shows that the time-out is neither shorter nor longer than asked.
    manual->advance(29s);
    EXPECT_EQ(provider.request_count(), attempt);
    manual->advance(1s);
  }
  auto reply = call.result();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("meeting AI request to 'deepseek' failed: ", 0), 0u) << reply.error();
  // A time-out has its own closing hint, different from the one for a refused connection, though
  // both messages start alike.
  EXPECT_TRUE(
      reply.error().ends_with(" — provider timed out; increase TOLVANE_MEETING_AI_TIMEOUT_SECS or switch provider"))
      << reply.error();
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms, 1600ms}));
}

TEST_F(MeetingLlmCallTest, AnEnormousTimeOutStillWaitsForTheReply) {
  provider.answer(Route::minutes, completion("in time"));
  // This many seconds does not fit a signed 64-bit count. A plain conversion could give a deadline
  // in the past and fail the call at once, so the value has to be limited before it is used.
  auto reply = run(UINT64_MAX);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "in time");
  EXPECT_EQ(provider.request_count(), 1u);
}

TEST_F(MeetingLlmCallTest, SendsOneChatCompletionsRequest) {
  // Both kinds of call must send the same model, temperature, token limit and headers. They differ
  // in the system prompt, the stream flag and the stream options.
  for (bool streamed : {false, true}) {
    provider.reset();
    provider.answer(Route::minutes, completion("ok", Usage{1, 1, 0, {}, {}}));
    provider.answer(Route::meeting_chat,
                    test_llm::stream_cut_at(test_llm::stream_wire({{"ok"}, Usage{1, 1, 0, {}, {}}, true}), {}));
    auto reply = streamed ? stream() : run();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(provider.request_count(), 1u);
    const test_llm::LlmRequest sent = provider.requests()[0];
    EXPECT_EQ(sent.raw.method, "POST");
    EXPECT_EQ(sent.raw.path, "/chat/completions");
    EXPECT_EQ(sent.raw.header("Authorization"), "Bearer " + std::string(kDeploymentKey));
    EXPECT_EQ(sent.raw.header("Content-Type"), "application/json");
    auto body = support::json::Value::parse(sent.raw.body);
    ASSERT_TRUE(body) << sent.raw.body;
    EXPECT_EQ((*body)["model"].as_string(), "deepseek-v4-pro");
    EXPECT_EQ((*body)["stream"].as_bool(), streamed);
    EXPECT_EQ((*body)["temperature"].as_double(), 0.0);
    EXPECT_EQ((*body)["max_tokens"].as_u64(), 8192u);
    EXPECT_EQ((*body)["thinking"].dump(), R"({"type":"disabled"})");
    // The messages are compared as dumped text, which fixes their order, system before user, and
    // rules out extra fields.
    EXPECT_EQ((*body)["messages"].dump(),
              support::json::Value(
                  support::json::Array{
                      support::json::Object{{"role", "system"}, {"content", streamed ? kChatPrompt : kMinutesPrompt}},
                      support::json::Object{{"role", "user"}, {"content", "the transcript"}}})
                  .dump());
    if (streamed) {
      EXPECT_EQ((*body)["stream_options"].dump(), R"({"include_usage":true})");
    } else {
      // The field must be absent from a blocking request altogether, not merely false or null.
      EXPECT_FALSE(body->contains("stream_options"));
    }
  }
}

TEST_F(MeetingLlmCallTest, RepliesWithoutUsableTextFailAndRecordAnErrorRow) {
  const std::string empty = "meeting AI ('deepseek') returned an empty response";
  const std::string unreadable = "meeting AI response from 'deepseek' was unreadable (malformed or truncated): ";
  struct Case {
    const char* what;
    test_http::Reply reply;
    std::string error_start;
  };
  // Replies that parse but hold no text give the "empty" error; those the reader cannot take give
  // the "unreadable" one, followed by a detail, hence the comparison of the start only. A missing
  // content counts as empty, but a null one as unreadable.
  const Case cases[] = {
      {"blank content", completion(" \n\t ", Usage{5, 5, 0, {}, {}}), empty},
      {"no content", test_http::Reply::json(R"({"choices":[{"message":{"role":"assistant"}}]})"), empty},
      {"empty choices with usage", test_http::Reply::json(R"({"choices":[],"usage":{"prompt_tokens":9}})"), empty},
      {"no choices", test_http::Reply::json(R"({"id":"x"})"), empty},
      // The strict reader refuses a null content outright.
      {"null content", test_http::Reply::json(R"({"choices":[{"message":{"content":null}}]})"), unreadable},
      {"not JSON", test_http::Reply::text("<html>gateway</html>"), unreadable},
      {"a body cut short", test_http::Reply::cut_short(R"({"choices":[{"message")", 400), unreadable},
  };
  std::size_t rows = 0;
  for (const Case& c : cases) {
    provider.reset();
    provider.script(Route::minutes, {c.reply, completion("never asked for")});
    auto reply = run();
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().rfind(c.error_start, 0), 0u) << c.what << ": " << reply.error();
    EXPECT_EQ(provider.request_count(), 1u) << c.what << " is not retried";
    // Rows pile up over the cases, since resetting the provider does not remove them. The expected
    // count therefore grows by one each time.
    ASSERT_EQ(usage_rows().size(), ++rows) << c.what;
    EXPECT_EQ(usage_rows().back().result_status, "error") << c.what;
    // The count stays 0 even where the reply reported usage, as with the blank content and the
    // empty choices.
    EXPECT_EQ(usage_rows().back().prompt_tokens, 0) << c.what;
  }
}

TEST_F(MeetingLlmCallTest, UsageIsRecordedOnlyForTheDeploymentKey) {
  provider.answer(Route::minutes, completion("minutes", Usage{100, 10, 30, 50, 20}));
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result_status, "success");
  EXPECT_EQ(rows[0].feature_stage, "meeting_intelligence");
  EXPECT_EQ(rows[0].model, "deepseek-v4-pro");
  // The prompt count is the sum of cache hits and misses, 30 + 50 = 80, and not the 100 the reply
  // reported.
  EXPECT_EQ(rows[0].prompt_tokens, 80);
  EXPECT_EQ(rows[0].cache_hit_tokens, 30);
  EXPECT_EQ(rows[0].cache_miss_tokens, 50);
  EXPECT_EQ(rows[0].completion_tokens, 10);
  // The reply reported 20 reasoning tokens but only 10 completion tokens, and the row holds the
  // smaller number.
  EXPECT_EQ(rows[0].reasoning_tokens, 10);

  // The user's own key: the call works and records nothing.
  with_env(support::Env::hermetic());
  ASSERT_TRUE(credentials->set("TOLVANE_MEETING_AI_API_KEY", "user-key"));
  auto own = run();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(provider.requests().back().authorization, "Bearer user-key");
  EXPECT_EQ(usage_rows().size(), 1u);
}

}  // namespace
}  // namespace hesk::meeting
