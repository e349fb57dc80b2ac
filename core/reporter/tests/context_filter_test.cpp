/*
 * Checks which contexts the filter keeps unchanged and which it swaps for the replacement marker.
 * Three grounds for dropping are covered: a sensitive word in a key, a rendered size over the byte
 * limit, and nesting over the depth limit. The size and depth tests probe both sides of their
 * limit, so an off-by-one change fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/reporter/context_filter.h"
#include "core/reporter/diagnostic_event.h"
#include "support/json/value.h"

namespace hesk::core {
namespace {

namespace json = support::json;

// Bad JSON in a test table fails the test with its text but yields a default value, so the
// remaining cases still run.
json::Value parse(const std::string& text) {
  auto value = json::Value::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(ContextFilter, SensitiveKeysAreFoundAtAnyDepthAndValuesAreNot) {
  struct Case {
    const char* name;
    const char* context;
    bool sensitive;
  };
  // The cases pin three rules: a word matches anywhere inside a key, letter case is ignored, and
  // string values never count, even when they equal a listed word.
  const Case cases[] = {
      {"plain key", R"({"transcript":"hi"})", true},
      {"word inside a longer key", R"({"audio_ms":12})", true},
      {"token count", R"({"token_count":3})", true},
      {"upper case in an object inside an array", R"({"items":[1,{"API_KEY":"x"}]})", true},
      {"mixed case", R"({"Raw_Transcript_Chars":1})", true},
      {"deep inside arrays", R"([[[{"ok":{"user_kept":true}}]]])", true},
      {"every listed word", R"({"x":{"ai_output":null}})", true},
      {"harmless key, value mentions a password", R"({"note":"password reset failed"})", false},
      {"harmless nested keys", R"({"a":{"b":[{"c":"audio"}]}})", false},
      {"bare string", R"("transcript")", false},
      {"number", "42", false},
      {"null", "null", false},
      {"empty object", "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_has_sensitive_key(parse(c.context)), c.sensitive) << c.name;
  }
}

TEST(ContextFilter, EachListedWordDropsTheContext) {
  for (std::string_view word : kSensitiveKeyWords) {
    json::Object object;
    // Text on both sides of the word means that a filter comparing whole keys, or only their start
    // or end, would fail here.
    object.append_unchecked("x_" + std::string(word) + "_y", json::Value(1));
    EXPECT_EQ(filter_context(json::Value(std::move(object))), replacement_context()) << word;
  }
}

TEST(ContextFilter, SizeLimitIsInclusive) {
  struct Case {
    const char* name;
    std::size_t rendered;
    bool kept;
  };
  const Case cases[] = {
      {"at the limit", kContextByteLimit, true}, {"one byte over", kContextByteLimit + 1, false}, {"small", 10, true}};
  // For 10 rendered bytes this makes 8 letters; the quotes bring it back to 10.
  for (const Case& c : cases) {
    // A JSON string renders as its characters plus two quotes.
    json::Value context(std::string(c.rendered - 2, 'a'));
    // Guards the arithmetic above: if rendering changed, the case would no longer sit exactly at
    // the limit.
    ASSERT_EQ(context.dump().size(), c.rendered) << c.name;
    json::Value filtered = filter_context(context);
    EXPECT_EQ(filtered == context, c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(filtered, replacement_context()) << c.name;
    }
  }
}

TEST(ContextFilter, ReplacementIsTheDroppedMarker) {
  EXPECT_EQ(replacement_context().dump(), R"({"scrubbed":"unsafe_context_dropped"})");
}

// Wraps the number 1 in `depth` arrays, so a depth of 2 gives [[1]]. Built by a loop, so making
// very deep values needs no recursion here.
json::Value nested_arrays(std::size_t depth) {
  json::Value value(1);
  for (std::size_t i = 0; i < depth; ++i) {
    json::Array wrapper;
    wrapper.push_back(std::move(value));
    value = json::Value(std::move(wrapper));
  }
  return value;
}

// Ties the filter's limit to the parser's. The event adds nesting of its own around the context,
// so raising kContextDepthLimit alone could produce queue lines that no longer parse and would be
// left out of every upload.
TEST(ContextFilter, DepthLimitKeepsEveryQueuedEventReadable) {
  json::Value deepest = nested_arrays(kContextDepthLimit);
  ASSERT_EQ(filter_context(deepest), deepest);
  // Wrapped in its event, the deepest kept context must still parse, or it could never be sent.
  DiagnosticEvent event;
  event.context = deepest;
  EXPECT_TRUE(json::Value::parse(diagnostic_event_line(event)));

  // One level past the limit is enough to lose the context.
  EXPECT_EQ(filter_context(nested_arrays(kContextDepthLimit + 1)), replacement_context());
  // Far beyond the limit: refused before anything renders it.
  EXPECT_EQ(filter_context(nested_arrays(5'000)), replacement_context());
}

}  // namespace
}  // namespace hesk::core
