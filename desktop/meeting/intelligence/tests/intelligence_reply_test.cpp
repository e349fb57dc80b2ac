#include "desktop/meeting/intelligence/intelligence_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hesk::meeting {
namespace {

constexpr std::string_view kReplyTranscript =
    "Ana: I'll send the pricing deck by Friday. Ben: Fine. We agreed to raise the starter price to twelve euros.";

TEST(ExtractJsonObject, TakesFirstOpeningThroughLastClosingBrace) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"code fence", "```json\n{\"summary\": \"s\"}\n```", "{\"summary\": \"s\"}"},
      {"prose around", "Here are the minutes: {\"a\": {\"b\": 1}} Hope that helps.", "{\"a\": {\"b\": 1}}"},
      {"no balancing", "{\"a\": 1} and {\"b\": 2}", "{\"a\": 1} and {\"b\": 2}"},
      {"no opening brace", "Sorry, I cannot help with that.}", std::nullopt},
      {"only closing brace before the first opening", "} then {", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_json_object(c.reply), c.expected) << c.name;
}

TEST(ParseMeetingIntelligence, FindsTheObjectOrSaysWhyNot) {
  struct Case {
    const char* name;
    const char* reply;
    const char* error;  // the whole error, nullptr when the reply parses
  };
  const Case cases[] = {
      {"code fence", "```json\n{\"summary\": \" Shipped. \"}\n```", nullptr},
      {"prose around", "Sure! {\"summary\": \"Shipped.\"} Let me know.", nullptr},
      {"no opening brace", "Shipped.", "meeting intelligence returned no JSON object"},
      {"closing brace before the opening one", "} Shipped. {", "meeting intelligence returned no JSON object"},
      {"repeated key", R"({"summary":"a","summary":"b"})",
       "meeting intelligence JSON parse failed: duplicate field `summary` at line 1 column 16"},
      {"decision as a number", R"({"decisions":[7]})",
       "meeting intelligence JSON parse failed: data did not match any variant of untagged enum "
       "MeetingDecisionPayload at line 1 column 15"},
      {"two objects", R"({"summary":"a"} {"summary":"b"})", "meeting intelligence JSON parse failed: "},
  };
  for (const Case& c : cases) {
    auto parsed = parse_meeting_intelligence(c.reply, kReplyTranscript);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->summary, "Shipped.") << c.name;
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_THAT(parsed.error(), ::testing::StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

TEST(ParseMeetingIntelligence, EmptyObjectGivesEmptyMinutes) {
  auto parsed = parse_meeting_intelligence("{}", kReplyTranscript);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, ParsedMeetingIntelligence{});
}

std::string reply_with_tags(const std::vector<std::string>& tags) {
  std::string out = R"({"tags":[)";
  for (std::size_t i = 0; i < tags.size(); ++i) out += (i > 0 ? ",\"" : "\"") + tags[i] + "\"";
  return out + "]}";
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseMeetingIntelligence, CleansTagsAndKeepsAtMostSix) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"hashes, case, blanks and empties",
       {"#Pricing", "pricing", "  Security  ", "##", "Onboarding"},
       {"Pricing", "Security", "Onboarding"}},
      {"blank after the hashes", {"# Roadmap", "#  ", "Roadmap"}, {"Roadmap"}},
      {"eight distinct tags", {"a", "b", "c", "d", "e", "f", "g", "h"}, {"a", "b", "c", "d", "e", "f"}},
      {"duplicates do not use up places", {"a", "A", "b", "c", "d", "e", "f", "g"}, {"a", "b", "c", "d", "e", "f"}},
      {"33 ASCII letters", {repeated("x", 33), repeated("y", 32)}, {repeated("y", 32)}},
      {"11 three-byte characters", {repeated("€", 11), repeated("€", 10)}, {repeated("€", 10)}},
      {"case beyond ASCII", {"Équipe", "équipe"}, {"Équipe"}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_meeting_intelligence(reply_with_tags(c.tags), std::nullopt);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->tags, c.expected) << c.name;
  }
}

TEST(CleanMeetingTitle, UnwrapsQuotesDropsFullStopsAndCutsAtEightyCharacters) {
  struct Case {
    const char* name;
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"single quotes inside double quotes", "\"'Q3 Budget Review.'\"", "Q3 Budget Review"},
      {"double quotes inside single quotes", "'\"Q3 Budget Review.\"'", "\"Q3 Budget Review.\""},
      {"several full stops and blanks", "  Weekly sync...  ", "Weekly sync"},
      {"only quotes", "\"\"", ""},
      {"100 characters, blanks at the cut", repeated("x", 78) + "  " + repeated("y", 20), repeated("x", 78)},
      {"100 two-byte characters", repeated("é", 100), repeated("é", 80)},
      {"exactly 80 characters", repeated("z", 80), repeated("z", 80)},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_meeting_title(c.title), c.expected) << c.name;

  auto parsed = parse_meeting_intelligence(R"({"title":" \"Launch plan.\" ","summary":null})", std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->title, "Launch plan");
  EXPECT_EQ(parsed->summary, "");
}

TEST(NonBlankTrimmed, GivesNoneForBlankOrAbsentText) {
  EXPECT_EQ(non_blank_trimmed("  Ana \n"), "Ana");
  EXPECT_EQ(non_blank_trimmed(" \t "), std::nullopt);
  EXPECT_EQ(non_blank_trimmed(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(non_blank_trimmed(std::optional<std::string>(" x")), "x");
}

// The items each case's reply proposes; the transcript decides which stay.
constexpr const char* kProposedItems = R"({
  "action_items": [
    {"title": " Send the pricing deck ", "assignee": " Ana ", "due": "Friday", "support": "FIRM",
     "evidence": " I'll send the pricing deck by Friday "},
    {"title": "Review the budget", "support": "tentative", "evidence": "I'll send the pricing deck by Friday"},
    {"title": "Call the supplier", "evidence": "I'll send the pricing deck by Friday"},
    {"title": "  ", "support": "firm", "evidence": "I'll send the pricing deck by Friday"},
    {"title": "Book a room", "assignee": " ", "support": "firm", "evidence": "we booked the big room"},
    {"title": "Write the notes", "support": "firm"}
  ],
  "decisions": [
    "Keep the free plan",
    {"text": " Raise the starter price ", "support": "Explicit ",
     "evidence": "We agreed to raise the starter price"},
    {"text": "Drop the old logo", "support": "implied", "evidence": "We agreed to raise the starter price"},
    {"text": " ", "support": "explicit", "evidence": "We agreed to raise the starter price"},
    {"evidence": "We agreed to raise the starter price", "support": "explicit"}
  ]
})";

TEST(ParseMeetingIntelligence, KeepsOnlyItemsTheTranscriptBacks) {
  auto parsed = parse_meeting_intelligence(kProposedItems, kReplyTranscript);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->action_items, (std::vector<MeetingAiActionItem>{{"Send the pricing deck", "Ana", "Friday",
                                                                     "I'll send the pricing deck by Friday"}}));
  EXPECT_EQ(parsed->decisions,
            (std::vector<MeetingAiDecision>{{"Raise the starter price", "We agreed to raise the starter price"}}));
}

TEST(ParseMeetingIntelligence, WithoutTranscriptKeepsEveryItemWithTitleOrText) {
  auto parsed = parse_meeting_intelligence(kProposedItems, std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string quote = "I'll send the pricing deck by Friday";
  EXPECT_EQ(parsed->action_items, (std::vector<MeetingAiActionItem>{
                                      {"Send the pricing deck", "Ana", "Friday", quote},
                                      {"Review the budget", std::nullopt, std::nullopt, quote},
                                      {"Call the supplier", std::nullopt, std::nullopt, quote},
                                      {"Book a room", std::nullopt, std::nullopt, "we booked the big room"},
                                      {"Write the notes", std::nullopt, std::nullopt, std::nullopt},
                                  }));
  const std::string agreed = "We agreed to raise the starter price";
  EXPECT_EQ(parsed->decisions, (std::vector<MeetingAiDecision>{
                                   {"Keep the free plan", std::nullopt},
                                   {"Raise the starter price", agreed},
                                   {"Drop the old logo", agreed},
                               }));
}

}  // namespace
}  // namespace hesk::meeting
