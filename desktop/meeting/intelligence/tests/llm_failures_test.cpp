// The pieces of a failing call on their own: retry pauses, error-status texts, stream ends and
// the usage counts a row gets.
#include "desktop/meeting/intelligence/llm_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "desktop/meeting/intelligence/llm_usage_counts.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;

TEST(LlmFailures, RetryPauseByStatusRetryAfterAndAttempt) {
  struct Case {
    int status;
    std::optional<std::string_view> retry_after;
    std::uint32_t attempt;
    support::Duration pause;
  };
  const Case cases[] = {
      {429, "0", 1, 1s},
      {429, " 7 ", 2, 7s},
      {429, "120", 1, 30s},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1, 2000ms},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 2, 4000ms},
      {429, "-3", 1, 2000ms},
      {429, "99999999999999999999999", 1, 2000ms},
      {429, std::nullopt, 5, 30000ms},
      {429, std::nullopt, 0, 2000ms},
      {503, std::nullopt, 1, 800ms},
      {503, "5", 2, 1600ms},  // Retry-After counts only for 429
      {500, std::nullopt, 4, 6400ms},
      {500, std::nullopt, 5, 8000ms},
      {0, std::nullopt, 1, 800ms},
      {0, std::nullopt, 2, 1600ms},
      {0, std::nullopt, 40, 8000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(llm_retry_delay(c.status, c.retry_after, c.attempt), c.pause)
        << c.status << " " << c.retry_after.value_or("(none)") << " attempt " << c.attempt;
  }
}

TEST(LlmFailures, FinalStatusTextsQuoteTheTrimmedBody) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {401, " bad key\n",
       "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. bad key"},
      {403, "",
       "meeting AI authentication failed (403) for 'deepseek' — the API key is missing, invalid, or expired. "},
      {429, "slow", "meeting AI rate-limited (429) by 'deepseek'. slow"},
      {400, "{\"error\":1}",
       "meeting AI bad request (400) for 'deepseek' — likely an unsupported model or parameter. {\"error\":1}"},
      {404, "no", "meeting AI bad request (404) for 'deepseek' — likely an unsupported model or parameter. no"},
      {422, "no", "meeting AI bad request (422) for 'deepseek' — likely an unsupported model or parameter. no"},
      {503, "  overloaded ", "meeting AI provider error (503) from 'deepseek': overloaded"},
      {302, "moved", "meeting AI provider error (302) from 'deepseek': moved"},
      {401, std::string(1000, 'a'),
       "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. " +
           std::string(800, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_ai_http_error("deepseek", c.status, c.body), c.text) << c.status;
}

TEST(LlmFailures, AStreamNeedsItsEndMarkerAndFromDeepseekItsUsage) {
  struct Case {
    const char* provider;
    bool saw_done;
    bool usage_seen;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"deepseek", true, true, std::nullopt},
      {"deepseek", true, false, "meeting AI stream from 'deepseek' ended without usage metadata"},
      {"deepseek", false, true, "meeting AI stream from 'deepseek' ended before [DONE]"},
      {"other", false, false, "meeting AI stream from 'other' ended before [DONE]"},
      {"other", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_llm_stream_end(c.provider, c.saw_done, c.usage_seen), c.error)
        << c.provider << " " << c.saw_done << c.usage_seen;
  }
}

TEST(LlmUsageCounts, ClampsEachCountIntoItsRange) {
  constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    DeepSeekUsageResponse usage;
    LlmUsageCounts counts;
  };
  const Case cases[] = {
      {"a plain report derives the misses", {100, 10, 30, std::nullopt, std::nullopt}, {100, 30, 70, 10, std::nullopt}},
      {"a reported miss below the remainder lowers the prompt",
       {100, 10, 30, 50, std::nullopt},
       {80, 30, 50, 10, std::nullopt}},
      {"a reported miss above the remainder is cut to it",
       {100, 10, 30, 500, std::nullopt},
       {100, 30, 70, 10, std::nullopt}},
      {"hits above the prompt", {10, 0, 25, std::nullopt, std::nullopt}, {10, 10, 0, 0, std::nullopt}},
      {"negative counts count as 0", {-5, -1, -2, -3, DeepSeekCompletionTokenDetails{-4}}, {0, 0, 0, 0, 0}},
      {"counts beyond 32 bits saturate",
       {INT64_MAX, INT64_MAX, 0, std::nullopt, std::nullopt},
       {static_cast<std::int32_t>(kMax32), 0, static_cast<std::int32_t>(kMax32), static_cast<std::int32_t>(kMax32),
        std::nullopt}},
      {"reasoning within the completion",
       {10, 8, 0, std::nullopt, DeepSeekCompletionTokenDetails{3}},
       {10, 0, 10, 8, 3}},
      {"reasoning above the completion",
       {10, 8, 0, std::nullopt, DeepSeekCompletionTokenDetails{30}},
       {10, 0, 10, 8, 8}},
      {"details without reasoning",
       {10, 8, 0, std::nullopt, DeepSeekCompletionTokenDetails{}},
       {10, 0, 10, 8, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(llm_usage_counts(c.usage), c.counts) << c.what;
}

}  // namespace
}  // namespace hesk::meeting
