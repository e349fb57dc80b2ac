/*
 * Checks the stored form of a finished meeting analysis: reading it from JSON, writing it
 * compactly, and writing it as an indented file. Texts go through a helper that parses the JSON
 * first and then hands the document to the typed reader, so syntax errors and shape errors arrive
 * as the same kind of message. Most cases start from one minimal valid record and change a single
 * member, which ties each failure to that change. Round trips and exact texts pin the member order
 * and the defaults written back.
 */
#include "desktop/meeting/model/intelligence_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/meeting/model/tests/json_members.h"
#include "support/json/value.h"

namespace hesk::meeting {
namespace {

using support::json::Duplicates;
using support::json::Value;
using testing::JsonMembers;

// A stored result as a file would hold it: parsed first, a repeated member keeping its later value.
support::Result<MeetingIntelligenceResult> read_result_text(const std::string& text) {
  // Repeats are settled during parsing, so the typed reader sees one value per name. Parsing that
  // refused duplicates would make the repeated-member test below fail.
  auto document = Value::parse(text, Duplicates::keep_last);
  // The parse error is turned into text because the typed reader also reports its errors as
  // strings.
  if (!document) return std::unexpected(document.error().text());
  return read_intelligence_result(*document);
}

// Holds the members used as a valid baseline and leaves out analysis_context, title and tags,
// which have defaults. Each value is raw JSON, so strings carry their own quotes. The helpers
// return changed copies, and this shared record stays the same between tests.
const JsonMembers kMinimalResult = {
    {"status", R"("completed")"},
    {"provider", R"("deepseek")"},
    {"model", R"("deepseek-chat")"},
    {"latency_ms", "1500"},
    {"transcript_source", R"("final")"},
    {"summary", R"("Shipped.")"},
    {"action_items", "[]"},
    {"decisions", "[]"},
};

TEST(MeetingIntelligenceResult, MissingContextTitleAndTagsTakeDefaultsAndAreWrittenBack) {
  auto result = read_result_text(kMinimalResult.text());
  ASSERT_TRUE(result) << result.error();
  // The three defaults differ: the context becomes empty, which is written as null, while the
  // title becomes an empty string and the tags an empty list.
  EXPECT_EQ(result->analysis_context, std::nullopt);
  EXPECT_EQ(result->title, "");
  EXPECT_TRUE(result->tags.empty());
  // The exact text also fixes the position of the defaulted members, which are written between
  // transcript_source and summary although the input lacked them.
  EXPECT_EQ(encode_intelligence_result(*result),
            R"({"status":"completed","provider":"deepseek","model":"deepseek-chat","latency_ms":1500,)"
            R"("transcript_source":"final","analysis_context":null,"title":"","tags":[],"summary":"Shipped.",)"
            R"("action_items":[],"decisions":[]})");
}

TEST(MeetingIntelligenceResult, FileFormIsPrettyAndReadsBackWhole) {
  const MeetingIntelligenceResult result{"completed",
                                         "deepseek",
                                         "deepseek-v4-pro",
                                         2000,
                                         "cached-final",
                                         "focus on pricing",
                                         "Q3 review",
                                         {"Pricing"},
                                         "- Price goes up",
                                         {{"Send the deck", "Ana", "Friday", "I'll send the deck by Friday"}},
                                         {{"Raise prices", std::nullopt}}};
  // The file text is compared whole, so the two-space indent, the member order and the absence of
  // a final newline are all part of the contract.
  const std::string text = encode_intelligence_result_file(result);
  EXPECT_EQ(text, R"({
  "status": "completed",
  "provider": "deepseek",
  "model": "deepseek-v4-pro",
  "latency_ms": 2000,
  "transcript_source": "cached-final",
  "analysis_context": "focus on pricing",
  "title": "Q3 review",
  "tags": [
    "Pricing"
  ],
  "summary": "- Price goes up",
  "action_items": [
    {
      "title": "Send the deck",
      "assignee": "Ana",
      "due": "Friday",
      "evidence": "I'll send the deck by Friday"
    }
  ],
  "decisions": [
    {
      "text": "Raise prices",
      "evidence": null
    }
  ]
})");
  auto back = read_result_text(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing the whole record catches a member that is written but not read back, including the
  // decision's empty evidence.
  EXPECT_EQ(*back, result);
}

TEST(MeetingIntelligenceResult, ReadsOnlyTheDeclaredShape) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // part of the reader's message, or nullptr when the read succeeds
  };
  // A default applies only when a member is absent: null is refused for tags and title but
  // accepted for analysis_context. Latency must be a whole non-negative number, so -1, 1.5 and
  // "15" all fail. List positions in messages count from zero, so action_items[1] is the second
  // item. Unlike the payload reader, this one refuses a decision given as a bare string.
  const Case cases[] = {
      {"no summary", kMinimalResult.without("summary").text(), "missing field `summary`"},
      {"no action items", kMinimalResult.without("action_items").text(), "missing field `action_items`"},
      {"no decisions", kMinimalResult.without("decisions").text(), "missing field `decisions`"},
      {"negative latency", kMinimalResult.with("latency_ms", "-1").text(), "expected u64"},
      {"fractional latency", kMinimalResult.with("latency_ms", "1.5").text(), "expected u64"},
      {"latency as text", kMinimalResult.with("latency_ms", R"("15")").text(), "expected u64"},
      {"null tags", kMinimalResult.with("tags", "null").text(), "invalid type: null"},
      {"null title", kMinimalResult.with("title", "null").text(), "invalid type: null"},
      {"null context", kMinimalResult.with("analysis_context", "null").text(), nullptr},
      {"unknown members", kMinimalResult.with("confidence", "0.9").with("extra", "{}").text(), nullptr},
      {"item without title", kMinimalResult.with("action_items", R"([{"title":"a"},{"assignee":"Ana"}])").text(),
       "missing field `title` at `action_items[1]`"},
      {"item title null", kMinimalResult.with("action_items", R"([{"title":null}])").text(), "invalid type: null"},
      {"decision without text", kMinimalResult.with("decisions", R"([{"evidence":"x"}])").text(),
       "missing field `text`"},
      {"decision as a string", kMinimalResult.with("decisions", R"(["Raise prices"])").text(), "invalid type"},
      {"not an object", R"("completed")", "invalid type"},
  };
  for (const Case& c : cases) {
    auto result = read_result_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
      // Success is enough for these cases; the values read are not compared.
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

TEST(MeetingIntelligenceResult, ItemWithoutOptionalMembersIsWrittenWithThreeNulls) {
  // The baseline's empty lists are replaced by one item and one decision, each holding only its
  // required member.
  auto result = read_result_text(kMinimalResult.with("action_items", R"([{"title":"Send the deck"}])")
                                     .with("decisions", R"([{"text":"Go"}])")
                                     .text());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->action_items.size(), 1u);
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(result->action_items[0], (MeetingAiActionItem{"Send the deck", std::nullopt, std::nullopt, std::nullopt}));
  // Unset members are written out as null, so a consumer finds the same keys in every item.
  EXPECT_THAT(encode_intelligence_result(*result),
              ::testing::HasSubstr(R"("action_items":[{"title":"Send the deck","assignee":null,"due":null,)"
                                   R"("evidence":null}],"decisions":[{"text":"Go","evidence":null}])"));
}

TEST(MeetingIntelligenceResult, RepeatedMemberKeepsTheLaterValue) {
  // Both names now occur twice in the text, for example latency_ms first as 1500 and at the end as
  // 7.
  auto result = read_result_text(kMinimalResult.repeated("summary", R"("Second.")").repeated("latency_ms", "7").text());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->summary, "Second.");
  EXPECT_EQ(result->latency_ms, 7u);
}

TEST(MeetingIntelligenceResult, PositionalFormNeedsEveryMemberUpToTheLastRequiredOne) {
  // All eleven values are given in member order, with items and decisions as nested arrays of four
  // and two values. The null in sixth place is the context, which may be null but still has to
  // hold its place.
  auto full =
      read_result_text(R"(["completed","p","m",5,"raw",null,"t",["a"],"s",[["x",null,null,null]],[["d",null]]])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (MeetingIntelligenceResult{"completed",
                                              "p",
                                              "m",
                                              5,
                                              "raw",
                                              std::nullopt,
                                              "t",
                                              {"a"},
                                              "s",
                                              {{"x", std::nullopt, std::nullopt, std::nullopt}},
                                              {{"d", std::nullopt}}}));
  // The defaulted members sit before required ones, so none of them may be left off.
  EXPECT_FALSE(read_result_text(R"(["completed","p","m",5,"raw",null,"t",["a"],"s",[]])"));
  // A twelfth value after the decisions is refused, so extra trailing elements are not ignored the
  // way unknown object members are.
  EXPECT_FALSE(read_result_text(R"(["completed","p","m",5,"raw",null,"t",["a"],"s",[],[],1])"));
  // An item's optional members must be reached too.
  EXPECT_FALSE(read_result_text(R"(["completed","p","m",5,"raw",null,"t",[],"s",[["x"]],[]])"));
}

}  // namespace
}  // namespace hesk::meeting
