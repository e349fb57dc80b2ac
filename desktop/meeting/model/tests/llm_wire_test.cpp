// Reading chat-completions replies: what is skipped, which members default, and which faults fail
// the whole reply or event.
#include "desktop/meeting/model/llm_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hesk::meeting {
namespace {

// Each row feeds one JSON body to read_cleanup_chat_response and compares the whole result, so a
// default that changed in a member the row never mentions would also show up. An ASSERT that fails
// ends the test at that row, and the rows after it do not run.
TEST(LlmWire, CompleteRepliesReadAsTheTableSays) {
  struct Case {
    const char* what;
    const char* body;
    // An empty optional asks for a failed read, while a default CleanupChatResponse asks for a
    // successful read that found nothing. The "{}" row needs the second.
    std::optional<CleanupChatResponse> expected;  // none: the read fails
  };
  // The fields stand in the order prompt, completion, cache hit, cache miss, details. The first
  // body sends 12, 5 and 2 and leaves out the last two, which must then be absent rather than
  // zero.
  const DeepSeekUsageResponse plain_usage{12, 5, 2, std::nullopt, std::nullopt};
  // The positional form gives members by place, one array per level: in [[[["hi"]]]] the outermost
  // array is the reply, then come the choices, one choice, its message and the content.
  // [[],null,1] fails because a reply has two places, choices and usage, and the 1 would be a
  // third. Null is accepted for usage only; for choices, message or content it fails the whole
  // reply, although leaving those members out is fine.
  const Case cases[] = {
      {"a whole provider reply, unlisted members skipped",
       R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_cache_hit_tokens":2}})",
       CleanupChatResponse{{{{"hello"}}}, plain_usage}},
      {"an empty object", "{}", CleanupChatResponse{}},
      {"a message without content reads as empty text", R"({"choices":[{"message":{"role":"assistant"}}]})",
       CleanupChatResponse{{{{""}}}, std::nullopt}},
      {"a choice without a message", R"({"choices":[{}]})", CleanupChatResponse{{{{""}}}, std::nullopt}},
      {"a null usage is absent", R"({"choices":[],"usage":null})", CleanupChatResponse{}},
      {"the positional form, tail defaulted", R"([[[["hi"]]]])", CleanupChatResponse{{{{"hi"}}}, std::nullopt}},
      {"a null content", R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {"null choices", R"({"choices":null})", std::nullopt},
      {"a null message", R"({"choices":[{"message":null}]})", std::nullopt},
      {"a repeated member", R"({"choices":[],"choices":[]})", std::nullopt},
      {"a positional form too long", R"([[],null,1])", std::nullopt},
      {"trailing text", R"({} x)", std::nullopt},
      {"a syntax error", R"({"choices":[)", std::nullopt},
      {"a usage whose prompt_tokens is null", R"({"usage":{"prompt_tokens":null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = read_cleanup_chat_response(c.body);
    if (!c.expected) {
      // This has to be an ASSERT, because the next line reads error(), which may only be read when
      // the result holds no value.
      ASSERT_FALSE(reply) << c.what;
      EXPECT_FALSE(reply.error().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(*reply, *c.expected) << c.what;
  }
}

// Chunks differ from complete replies in their content: here a missing or null content is absent,
// where a complete reply reads a missing one as "" and refuses null. A null delta still fails.
TEST(LlmWire, StreamEventsReadAsTheTableSays) {
  struct Case {
    const char* what;
    const char* payload;
    std::optional<ChatStreamChunk> expected;
  };
  // The usage row sends only 3 and 4, so the cache hit count falls to its default of 0 while the
  // miss count and the details stay absent.
  const Case cases[] = {
      {"a text increment", R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
       ChatStreamChunk{{{{"Hel"}}}, std::nullopt}},
      {"only a role in the delta", R"({"choices":[{"delta":{"role":"assistant"}}]})",
       ChatStreamChunk{{{{std::nullopt}}}, std::nullopt}},
      {"a null content is absent", R"({"choices":[{"delta":{"content":null}}]})",
       ChatStreamChunk{{{{std::nullopt}}}, std::nullopt}},
      {"usage without choices", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       ChatStreamChunk{{}, DeepSeekUsageResponse{3, 4, 0, std::nullopt, std::nullopt}}},
      {"a null delta", R"({"choices":[{"delta":null}]})", std::nullopt},
      {"broken JSON", R"({"choices":[{"delta":)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto chunk = read_chat_stream_chunk(c.payload);
    if (!c.expected) {
      EXPECT_FALSE(chunk) << c.what;
      continue;
    }
    ASSERT_TRUE(chunk) << c.what << ": " << chunk.error();
    EXPECT_EQ(*chunk, *c.expected) << c.what;
  }
}

// Plain counts default to 0 and refuse null, while the miss count and the details are optional and
// keep "not sent" apart from zero.
TEST(LlmWire, UsageCountsKeepTheirRangeAndTheirAbsence) {
  struct Case {
    const char* what;
    const char* usage;
    std::optional<DeepSeekUsageResponse> expected;
  };
  // The two long numbers sit on either side of the limit: 9223372036854775807 is read exactly and
  // 9223372036854775808 fails instead of wrapping or being rounded. 1.0 and 1e2 are whole in value
  // but are refused for how they are written. Details that hold only unlisted members are present
  // with their defaults, which is not the same as absent details.
  const Case cases[] = {
      {"the three plain counts only", R"({"prompt_tokens":10,"completion_tokens":2,"prompt_cache_hit_tokens":4})",
       DeepSeekUsageResponse{10, 2, 4, std::nullopt, std::nullopt}},
      {"a negative count is read as sent", R"({"prompt_tokens":-7})",
       DeepSeekUsageResponse{-7, 0, 0, std::nullopt, std::nullopt}},
      {"the signed 64-bit maximum", R"({"prompt_tokens":9223372036854775807})",
       DeepSeekUsageResponse{INT64_MAX, 0, 0, std::nullopt, std::nullopt}},
      {"a null miss count is absent", R"({"prompt_cache_miss_tokens":null})", DeepSeekUsageResponse{}},
      {"a reported miss count and reasoning",
       R"({"prompt_cache_miss_tokens":6,"completion_tokens_details":{"reasoning_tokens":9}})",
       DeepSeekUsageResponse{0, 0, 0, 6, DeepSeekCompletionTokenDetails{9}}},
      {"details with unlisted members only", R"({"completion_tokens_details":{"accepted_prediction_tokens":1}})",
       DeepSeekUsageResponse{0, 0, 0, std::nullopt, DeepSeekCompletionTokenDetails{}}},
      {"the positional form, tail defaulted", R"([5,1,0,2])", DeepSeekUsageResponse{5, 1, 0, 2, std::nullopt}},
      {"one above the signed 64-bit maximum", R"({"prompt_tokens":9223372036854775808})", std::nullopt},
      {"a whole number with a decimal point", R"({"prompt_tokens":1.0})", std::nullopt},
      {"a whole number with an exponent", R"({"completion_tokens":1e2})", std::nullopt},
      {"a count in a string", R"({"prompt_tokens":"5"})", std::nullopt},
      {"a null plain count", R"({"completion_tokens":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The counts are read through a whole reply, so a fault inside usage must fail the reply as
    // well and cannot just drop the usage.
    const std::string body = std::string(R"({"usage":)") + c.usage + "}";
    auto reply = read_cleanup_chat_response(body);
    if (!c.expected) {
      EXPECT_FALSE(reply) << c.what;
      continue;
    }
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    // Both sides are optionals, so a reply whose usage went missing fails here even where the row
    // expects nothing but default counts.
    EXPECT_EQ(reply->usage, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace hesk::meeting
