/*
 * Checks how the JSON text of a meeting's intelligence payload becomes a typed record, and which
 * texts are refused. Each table pairs an input with the expected record, or with nothing when the
 * whole read must fail. Decisions get their own tables because an entry may be a plain string or
 * an object, and the form it came in is kept. The reader is lenient about unknown and absent
 * members but strict about wrong types, repeated members and trailing text.
 */
#include "desktop/meeting/model/intelligence_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hesk::meeting {
namespace {

// One message covers every refused decision, whether its type is wrong or a member inside an
// object is, as with a numeric text.
constexpr const char* kNoDecisionForm = "data did not match any variant of untagged enum MeetingDecisionPayload";

TEST(MeetingIntelligencePayload, DecisionsAreStringsOrObjectsAndNothingElse) {
  struct Case {
    const char* name;
    const char* decision;
    std::optional<MeetingDecisionPayload> expected;  // none: the whole payload fails
  };
  // Null members read as unset, so an object holding only nulls and unknown keys equals an empty
  // object. The array case shows that the positional form, accepted for the payload and its action
  // items, is refused for a decision.
  const Case cases[] = {
      {"string", R"("Raise prices")", MeetingDecisionPayload(std::string("Raise prices"))},
      {"empty string", R"("")", MeetingDecisionPayload(std::string())},
      {"object", R"({"text":"Raise prices","support":"explicit"})",
       MeetingDecisionPayload(MeetingDecisionObject{"Raise prices", std::nullopt, "explicit"})},
      {"empty object", "{}", MeetingDecisionPayload(MeetingDecisionObject{})},
      {"object with nulls and unknown keys", R"({"text":null,"evidence":null,"owner":"Ana"})",
       MeetingDecisionPayload(MeetingDecisionObject{})},
      {"number", "3", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"null", "null", std::nullopt},
      {"array", R"(["Raise prices",null,"explicit"])", std::nullopt},
      {"object with a numeric text", R"({"text":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each decision is placed as the sole element of the list, so its starting column is the same
    // in every case.
    const std::string text = std::string(R"({"decisions":[)") + c.decision + "]}";
    auto payload = read_intelligence_payload(text);
    if (!c.expected) {
      ASSERT_FALSE(payload) << c.name;
      // The prefix {"decisions":[ is 14 characters long, so the decision starts at column 15. The
      // error points at that start even for {"text":5}, where the offending value lies further in.
      EXPECT_EQ(payload.error(), std::string(kNoDecisionForm) + " at line 1 column 15") << c.name;
      continue;
    }
    ASSERT_TRUE(payload) << c.name << ": " << payload.error();
    ASSERT_EQ(payload->decisions.size(), 1u) << c.name;
    EXPECT_EQ(payload->decisions[0], *c.expected) << c.name;
  }
}

TEST(MeetingIntelligencePayload, StringAndObjectDecisionsMixInOneList) {
  auto payload = read_intelligence_payload(R"({"decisions":["Ship it",{"text":"Hire","support":"explicit"}]})");
  ASSERT_TRUE(payload) << payload.error();
  ASSERT_EQ(payload->decisions.size(), 2u);
  // The string stays a string and is not turned into an object with only a text, so code that uses
  // the list must handle both alternatives.
  EXPECT_EQ(payload->decisions[0], MeetingDecisionPayload(std::string("Ship it")));
  EXPECT_EQ(payload->decisions[1], MeetingDecisionPayload(MeetingDecisionObject{"Hire", std::nullopt, "explicit"}));
}

TEST(MeetingIntelligencePayload, MembersTakeTheirDefaultsAndOnlyTitleAndSummaryMayBeNull) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<MeetingIntelligencePayload> expected;  // none: the read fails
  };
  // An absent member takes its default, but an explicit null is accepted only for title and
  // summary, not for the lists. The positional form follows the order title, tags, summary, action
  // items, decisions. It may stop after summary, but stopping after tags fails. A positional
  // action item must give all five values, though an object item may hold just a title.
  const Case cases[] = {
      {"empty object", "{}", MeetingIntelligencePayload{}},
      {"unknown members", R"({"participants":["Ana"],"mood":3,"summary":"s"})",
       MeetingIntelligencePayload{std::nullopt, {}, "s", {}, {}}},
      {"null title and summary", R"({"title":null,"summary":null,"tags":["a"]})",
       MeetingIntelligencePayload{std::nullopt, {"a"}, std::nullopt, {}, {}}},
      {"action item with only a title", R"({"action_items":[{"title":"Send the deck"}]})",
       MeetingIntelligencePayload{std::nullopt, {}, std::nullopt, {{"Send the deck", {}, {}, {}, {}}}, {}}},
      {"white space after", "{\"title\":\"t\"}\n  ", MeetingIntelligencePayload{"t", {}, std::nullopt, {}, {}}},
      {"null tags", R"({"tags":null})", std::nullopt},
      {"null action items", R"({"action_items":null})", std::nullopt},
      {"null decisions", R"({"decisions":null})", std::nullopt},
      {"tag not a string", R"({"tags":["a",1]})", std::nullopt},
      {"item member not a string", R"({"action_items":[{"title":"a","due":20240105}]})", std::nullopt},
      {"repeated member", R"({"summary":"a","summary":"b"})", std::nullopt},
      {"repeated item member", R"({"action_items":[{"title":"a","title":"b"}]})", std::nullopt},
      {"repeated decision member", R"({"decisions":[{"text":"a","text":"b"}]})", std::nullopt},
      {"text after the object", R"({"summary":"a"} {"summary":"b"})", std::nullopt},
      {"positional form through summary", R"([null,[],"s"])",
       MeetingIntelligencePayload{std::nullopt, {}, "s", {}, {}}},
      {"positional form stopping at tags", R"(["t",[]])", std::nullopt},
      {"positional item needs all five", R"({"action_items":[["a",null,null,null]]})", std::nullopt},
      {"positional item", R"({"action_items":[["a",null,"Friday",null,"firm"]]})",
       MeetingIntelligencePayload{std::nullopt, {}, std::nullopt, {{"a", {}, "Friday", {}, "firm"}}, {}}},
  };
  for (const Case& c : cases) {
    auto payload = read_intelligence_payload(c.text);
    if (!c.expected) {
      // These cases pin only that the read fails, not the wording of the error.
      EXPECT_FALSE(payload) << c.name;
      continue;
    }
    ASSERT_TRUE(payload) << c.name << ": " << payload.error();
    EXPECT_EQ(*payload, *c.expected) << c.name;
  }
}

TEST(MeetingIntelligencePayload, RepeatedMemberIsNamedInTheError) {
  // The two titles are separated by another member, so the reader has to remember the names it has
  // seen and not just compare neighbours.
  auto payload = read_intelligence_payload(R"({"title":"a","tags":[],"title":"b"})");
  ASSERT_FALSE(payload);
  // A substring match leaves the rest of the message, such as a position, free to change.
  EXPECT_THAT(payload.error(), ::testing::HasSubstr("duplicate field `title`"));
}

}  // namespace
}  // namespace hesk::meeting
