// The digest records: the saved digest read strictly and written whole, and the model's answer
// read leniently, with the edge cases of both readers as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/meeting/model/digest_payload.h"
#include "desktop/meeting/model/digest_result.h"
#include "desktop/meeting/model/tests/json_members.h"
#include "support/json/record.h"

namespace hesk::meeting {
namespace {

using ::testing::HasSubstr;
using testing::JsonMembers;

// One raw JSON value for each of the 18 members, in the order the writer must produce. The cases
// below derive from it by replacing, removing or repeating single members, so a rejection can be
// traced to that one change.
const JsonMembers kSavedDigest = {
    {"id", R"("digest-00000000000000ff")"},
    {"title", R"("Pricing Period")"},
    {"date_range", R"("3 Mar 2026 – 10 Mar 2026")"},
    {"meeting_count", "1"},
    {"included_meeting_ids", R"(["m-1"])"},
    {"skipped", R"([{"id": "m-2", "title": "Untitled meeting", "reason": "not analyzed yet"}])"},
    {"executive_summary", R"("- Prices rise")"},
    {"themes", R"([{"title": "Pricing", "detail": "", "meetings": ["Sync"]}])"},
    {"decisions", R"([{"text": "Go annual", "meeting": "Sync", "date": ""}])"},
    {"action_items", R"([{"title": "Send quote", "owner": "Ana", "meeting": "Sync", "date": "3 Mar"}])"},
    {"trends", R"(["Fewer tickets"])"},
    {"open_items", "[]"},
    {"per_meeting",
     R"([{"id": "m-1", "title": "Sync", "date": " 3 Mar ", "recap": "Prices.", "has_intelligence": true}])"},
    {"markdown", R"("# Pricing Period")"},
    {"provider", R"("deepseek")"},
    {"model", R"("deepseek-v4-pro")"},
    {"latency_ms", "1200"},
    {"created_at", "1767225600000"},
};

const DigestResult kExpectedDigest{"digest-00000000000000ff",
                                   "Pricing Period",
                                   "3 Mar 2026 \u2013 10 Mar 2026",
                                   1,
                                   {"m-1"},
                                   {{"m-2", "Untitled meeting", "not analyzed yet"}},
                                   "- Prices rise",
                                   {{"Pricing", "", {"Sync"}}},
                                   {{"Go annual", "Sync", ""}},
                                   {{"Send quote", "Ana", "Sync", "3 Mar"}},
                                   {"Fewer tickets"},
                                   {},
                                   {{"m-1", "Sync", " 3 Mar ", "Prices.", true}},
                                   "# Pricing Period",
                                   "deepseek",
                                   "deepseek-v4-pro",
                                   1200,
                                   1767225600000};

// Reads the sample, writes it back and reads that again, so a member lost or changed in either
// direction shows up as a difference.
TEST(DigestResultRecord, ReadsAndWritesEveryFieldInOrder) {
  auto digest = read_digest_result(kSavedDigest.text());
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, kExpectedDigest);
  const std::string written = encode_digest_result_file(*digest);
  // The first 40 characters run from the opening brace to the quote that opens the second key,
  // which is enough to pin the two-space indent and the line breaks.
  EXPECT_EQ(written.substr(0, 40), "{\n  \"id\": \"digest-00000000000000ff\",\n  \"") << written;
  EXPECT_NE(written.back(), '\n');
  std::vector<std::size_t> positions;
  for (const char* key :
       {"\"id\"", "\"title\"", "\"date_range\"", "\"meeting_count\"", "\"included_meeting_ids\"", "\"skipped\"",
        "\"executive_summary\"", "\"themes\"", "\"decisions\"", "\"action_items\"", "\"trends\"", "\"open_items\"",
        "\"per_meeting\"", "\"markdown\"", "\"provider\"", "\"model\"", "\"latency_ms\"", "\"created_at\""}) {
    // The line break and exactly two spaces in front restrict the match to top-level members.
    // Nested objects have "id" and "title" keys too, but they are indented further and cannot
    // match.
    positions.push_back(written.find(std::string("\n  ") + key));
    EXPECT_NE(positions.back(), std::string::npos) << key;
  }
  // Positions that only rise mean the members were written in the listed order.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << written;
  // Compares two results, so a failure to read the written text back also fails the check.
  EXPECT_EQ(read_digest_result(written), digest);
}

// Shows which deviations a saved digest may have and what becomes of them: a missing time turns
// into 0, a missing owner and a null owner are the same, and unknown keys are lost on the next
// write.
TEST(DigestResultRecord, LenientFieldsAndWhatIsWrittenBack) {
  struct Case {
    const char* name;
    std::string text;
    std::string written_part;  // found in the compact form written back
  };
  const std::string no_owner_item = R"([{"title": "Send quote", "meeting": "", "date": ""}])";
  const std::string null_owner_item = R"([{"title": "Send quote", "owner": null, "meeting": "", "date": ""}])";
  // The expected parts have no spaces after colons or commas because they are matched against the
  // compact form. The closing brace in the first one also proves that created_at is written last.
  const std::vector<Case> cases = {
      {"no created_at", kSavedDigest.without("created_at").text(), R"("latency_ms":1200,"created_at":0})"},
      {"owner missing", kSavedDigest.with("action_items", no_owner_item).text(), R"("owner":null)"},
      {"owner null", kSavedDigest.with("action_items", null_owner_item).text(), R"("owner":null)"},
      {"an unknown key", kSavedDigest.with("pinned", "true").with("extra", R"({"a": 1})").text(), R"("created_at")"},
  };
  for (const Case& c : cases) {
    auto digest = read_digest_result(c.text);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error();
    const std::string written = support::json::encode(*digest);
    EXPECT_THAT(written, HasSubstr(c.written_part)) << c.name;
    // Checked for each case, though only the last one adds these keys.
    EXPECT_THAT(written, ::testing::Not(HasSubstr("pinned"))) << c.name;
    EXPECT_THAT(written, ::testing::Not(HasSubstr("extra"))) << c.name;
  }
}

TEST(DigestResultRecord, RejectsWhatIsNotASavedDigest) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // The positional form: every value in table order, so the array can end early.
  std::vector<std::string> values;
  // Lists 17 of the 18 members in record order and leaves out created_at, the one that may be
  // missing at the end. The order matters, because the array form identifies a value by its
  // position alone.
  for (const char* key : {"id", "title", "date_range", "meeting_count", "included_meeting_ids", "skipped",
                          "executive_summary", "themes", "decisions", "action_items", "trends", "open_items",
                          "per_meeting", "markdown", "provider", "model", "latency_ms"}) {
    const std::string object = kSavedDigest.text();
    auto digest = support::json::Value::parse(object);
    // Dumped back to JSON text, so strings keep their quotes and lists stay lists when array_of
    // joins the values.
    values.push_back((*digest)[key].dump());
  }
  // Builds an array from the first n values, with a comma before each one except the first:
  // array_of(2) gives ["digest-00000000000000ff","Pricing Period"]. n must not exceed the 17
  // values collected above.
  auto array_of = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
    return out + "]";
  };
  // Strictness differs by member: null is refused for a list or a text here, while a null owner is
  // accepted above. The short array stops after provider, its 15th value, so model and latency_ms
  // are missing; the message still counts all 18 members, created_at included.
  const std::vector<Case> cases = {
      {"no provider", kSavedDigest.without("provider").text(), "provider"},
      {"no per_meeting", kSavedDigest.without("per_meeting").text(), "per_meeting"},
      {"an action item without meeting or date", kSavedDigest.with("action_items", R"([{"title": "x"}])").text(),
       "meeting"},
      {"null themes", kSavedDigest.with("themes", "null").text(), ""},
      {"null title", kSavedDigest.with("title", "null").text(), ""},
      {"a number for a text", kSavedDigest.with("markdown", "7").text(), ""},
      {"a negative count", kSavedDigest.with("meeting_count", "-1").text(), ""},
      {"a key given twice", kSavedDigest.repeated("title", R"("Other")").text(), "title"},
      {"a short array", array_of(15), "struct DigestResult with 18 elements"},
      {"text after the record", kSavedDigest.text() + " x", ""},
      {"not JSON", "digest", ""},
  };
  // Each input has to fail, and the assertion stops at the first one that reads, since there would
  // be no error to inspect.
  for (const Case& c : cases) {
    auto digest = read_digest_result(c.text);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_THAT(digest.error(), HasSubstr(c.message_part)) << c.name;
  }
  // Without only the defaulted tail, the array form reads.
  auto positional = read_digest_result(array_of(17));
  ASSERT_TRUE(positional) << positional.error();
  // The omitted 18th value reads as 0. Finding provider in its place shows that the 15th value was
  // not shifted.
  EXPECT_EQ(positional->created_at, 0u);
  EXPECT_EQ(positional->provider, "deepseek");
}

// The model's answer may leave out any part: a missing or null text reads as absent, and a missing
// list reads as empty.
TEST(DigestPayloadRecord, ReadsPartialAnswers) {
  struct Case {
    const char* name;
    std::string text;
    DigestPayload expected;
  };
  // The expected result of the third case. Its second theme has no title and no meetings in the
  // input, and its action item gives a null owner but no meeting or date, so null and missing must
  // end up equal.
  DigestPayload full;
  full.title = "Roadmap";
  full.executive_summary = std::nullopt;
  full.themes = {{"Pricing", std::nullopt, {"Sync"}}, {std::nullopt, "d", {}}};
  full.decisions = {{"Go", std::nullopt, "3 Mar"}};
  full.action_items = {{"Send", std::nullopt, std::nullopt, std::nullopt}};
  full.trends = {"up"};
  full.open_items = {"why?"};
  // The third input also carries "confidence", a key the record does not know, which must be
  // skipped without an error.
  const std::vector<Case> cases = {
      {"only a title", R"({"title": "Roadmap"})", DigestPayload{"Roadmap", std::nullopt, {}, {}, {}, {}, {}}},
      {"an empty object", "{}", DigestPayload{}},
      {"nulls and unknown keys",
       R"({"title": "Roadmap", "executive_summary": null, "confidence": 0.4,
           "themes": [{"title": "Pricing", "detail": null, "meetings": ["Sync"]}, {"detail": "d"}],
           "decisions": [{"text": "Go", "meeting": null, "date": "3 Mar"}],
           "action_items": [{"title": "Send", "owner": null}], "trends": ["up"], "open_items": ["why?"]})",
       full},
  };
  for (const Case& c : cases) {
    auto payload = read_digest_payload(c.text);
    ASSERT_TRUE(payload) << c.name << ": " << payload.error();
    EXPECT_EQ(*payload, c.expected) << c.name;
  }
}

// Leniency covers what is missing, not what has the wrong type. A list may be left out but not be
// null, and a single wrong element, such as the 2 among the trends, rejects the whole answer, as
// does a repeated key.
TEST(DigestPayloadRecord, RejectsWrongTypes) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null themes", R"({"themes": null})"},
      {"null trends", R"({"trends": null})"},
      {"a number for the title", R"({"title": 3})"},
      {"a number for a decision's text", R"({"decisions": [{"text": 1}]})"},
      {"a number among the trends", R"({"trends": ["a", 2]})"},
      {"a key given twice", R"({"title": "a", "title": "b"})"},
  };
  // Only the refusal is checked; the wording of the errors is left open.
  for (const Case& c : cases) EXPECT_FALSE(read_digest_payload(c.text)) << c.name;
}

}  // namespace
}  // namespace hesk::meeting
