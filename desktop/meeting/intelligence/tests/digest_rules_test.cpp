// The rules that turn the selection and the model's answer into a digest: the id, the titles,
// the recap, the span of dates and the cleaned content fields.
#include "desktop/meeting/intelligence/digest_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hesk::meeting {
namespace {

// Checks the pure rules around a digest, each by passing values in and comparing what comes out,
// with no files or provider involved. Some work on the chosen meetings: the id hashed from them,
// their display titles, recaps and date span, and the decoding of their references from JSON.
// Others clean the model's answer before it becomes a digest, by trimming texts, dropping blank
// entries and putting a fixed title where none was given.
TEST(DigestId, HashesTheSortedIncludedIdsAndTheLowerCasedMode) {
  // The values come from another implementation of the same hash over the same bytes.
  EXPECT_EQ(digest_id({"m-2", "m-1"}, "skip"), "digest-6a9a8ea83b4a7366");
  EXPECT_EQ(digest_id({"m-1", "m-2"}, "generate"), "digest-b3b4505334db05b6");
  // The repeated "a" stays in the hashed list; sorting does not remove duplicates.
  EXPECT_EQ(digest_id({"b", "a", "a"}, "skip"), "digest-29056c4da310e0b2");
  // An empty selection still gets a well-formed id.
  EXPECT_EQ(digest_id({}, "skip"), "digest-6a79d65f43f1aa15");
}

TEST(DigestId, SameMeetingsSameModeSameId) {
  const std::string id = digest_id({"m-1", "m-2"}, "skip");
  // Ids name the history files, so the same meetings chosen in another order have to lead to the
  // same digest.
  EXPECT_EQ(digest_id({"m-2", "m-1"}, "skip"), id) << "order";
  EXPECT_NE(digest_id({"m-1", "m-2"}, "generate"), id) << "the other mode";
  EXPECT_EQ(digest_id({"m-1", "m-2"}, "Generate"), digest_id({"m-1", "m-2"}, "generate")) << "case of the mode";
  EXPECT_NE(digest_id({"m-1", "m-1", "m-2"}, "skip"), id) << "a meeting twice enters twice";
  EXPECT_NE(digest_id({"m-1m-2"}, "skip"), id) << "the separator keeps ids apart";
  // Byte order puts "Z" (0x5a) before "a" and a multi-byte letter after both.
  EXPECT_EQ(digest_id({"\xc3\xa9", "a", "Z"}, "skip"), digest_id({"Z", "a", "\xc3\xa9"}, "skip"));
}

TEST(DigestRules, DisplayTitleAndRecap) {
  // The first text that is not blank wins, trimmed: the first argument, then the second, then the
  // fixed wording.
  EXPECT_EQ(digest_display_title("  Pricing sync ", "From minutes"), "Pricing sync");
  EXPECT_EQ(digest_display_title(" \t", " From minutes "), "From minutes");
  EXPECT_EQ(digest_display_title("", "  "), "Untitled meeting");
  EXPECT_EQ(digest_display_title("", std::nullopt), "Untitled meeting");

  // Each run of spaces, tabs and line feeds becomes one space, and the ends are trimmed. The list
  // dash stays.
  EXPECT_EQ(digest_recap("  First line.\n\n- second\tpoint  "), "First line. - second point");
  std::string words;
  while (words.size() < 300) words += "ab ";
  words.resize(300);  // 300 characters of single-spaced text
  // The cut is by count and may split a word: 93 groups of "ab " make 279 characters, so the 280th
  // is the "a" of the next one. The ellipsis and its space come on top of the 280.
  EXPECT_EQ(digest_recap(words), words.substr(0, 280) + " \u2026");
  const std::string exact(280, 'e');
  // A text of exactly 280 characters is left whole and gets no ellipsis.
  EXPECT_EQ(digest_recap(exact), exact);
  // Characters, not bytes: 281 two-byte letters are cut to 280 of them.
  std::string wide;
  for (int i = 0; i < 281; ++i) wide += "\xc3\xa9";
  // 280 letters of two bytes are 560 bytes, so the cut does not split a letter.
  EXPECT_EQ(digest_recap(wide), wide.substr(0, 560) + " \u2026");
}

TEST(DigestRules, DateRange) {
  struct Case {
    const char* name;
    std::vector<std::string> dates;
    std::string range;
  };
  // The span runs from the first date that is not blank to the last one, in the order given. The
  // dates are not parsed or sorted, which is why reversed input gives a reversed range, and a
  // differing date between two equal ends is not seen.
  const std::vector<Case> cases = {
      {"a day, a blank, a later day", {"3 Mar 2026", "", "10 Mar 2026"}, "3 Mar 2026 \u2013 10 Mar 2026"},
      {"the same reversed", {"10 Mar 2026", "  ", "3 Mar 2026"}, "10 Mar 2026 \u2013 3 Mar 2026"},
      {"equal first and last", {" 3 Mar 2026", "4 Mar 2026", "3 Mar 2026 "}, "3 Mar 2026"},
      {"one date", {"", "3 Mar 2026"}, "3 Mar 2026"},
      {"no dates", {"", " "}, ""},
      {"no references", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<DigestMeetingRef> refs;
    for (const std::string& date : c.dates) refs.push_back({"m", "", date});
    EXPECT_EQ(digest_date_range(refs), c.range) << c.name;
  }
}

TEST(DigestRules, TitleOfTheAnswer) {
  struct Case {
    std::optional<std::string> answer;
    std::string title;
  };
  // 79 letters, a space and 20 letters make 100 characters; the limit of 80 keeps the space as its
  // last character.
  const std::string hundred = std::string(79, 'a') + " " + std::string(20, 'b');
  // The fixed title replaces only an answer that is missing or blank from the start. Quotes around
  // a title and a full stop at its end are removed afterwards, without a second fallback.
  const std::vector<Case> cases = {
      {std::nullopt, "Meeting Digest"},
      {"   ", "Meeting Digest"},
      {"\"Quarterly Pricing Review.\"", "Quarterly Pricing Review"},
      {"  'Vendor Onboarding'  ", "Vendor Onboarding"},
      {hundred, std::string(79, 'a')},  // the cut lands after a space, which goes
      {"\"..\"", ""},                   // blank only after cleaning: stays empty
  };
  for (const Case& c : cases) EXPECT_EQ(digest_title(c.answer), c.title) << c.answer.value_or("<none>");
}

TEST(DigestRules, ContentDropsEntriesWithoutTheirMainText) {
  DigestPayload answer;
  answer.title = " Roadmap ";
  answer.executive_summary = "\n  Period overview.\n";
  // A theme without a title is dropped even when it has detail or sources. A kept theme loses its
  // blank sources, so three become two.
  answer.themes = {{"  Pricing ", std::nullopt, {" Sync 1 ", "  ", "Sync 2"}},
                   {" ", "detail of a blank theme", {"Sync 1"}},
                   {std::nullopt, "no title", {}},
                   {"Hiring", "  Two roles. ", {}}};
  answer.decisions = {
      {"  Go annual ", std::nullopt, " 3 Mar "}, {" \n ", "Sync 1", "3 Mar"}, {"Ship", " ", std::nullopt}};
  // A blank owner becomes no owner at all, while a missing or blank meeting or date becomes an
  // empty string.
  answer.action_items = {{" Send quote ", " Ana ", " Sync 1", std::nullopt},
                         {"Call legal", "  ", std::nullopt, "4 Mar"},
                         {"  ", "Bo", "Sync 2", ""}};
  answer.trends = {" Backlog shrank ", "", "  "};
  answer.open_items = {"Budget?", " "};
  DigestResult digest;
  fill_digest_content(digest, answer);
  EXPECT_EQ(digest.title, "Roadmap");
  EXPECT_EQ(digest.executive_summary, "Period overview.");
  EXPECT_EQ(digest.themes,
            (std::vector<DigestTheme>{{"Pricing", "", {"Sync 1", "Sync 2"}}, {"Hiring", "Two roles.", {}}}));
  EXPECT_EQ(digest.decisions, (std::vector<DigestDecisionItem>{{"Go annual", "", "3 Mar"}, {"Ship", "", ""}}));
  EXPECT_EQ(digest.action_items, (std::vector<DigestActionItem>{{"Send quote", "Ana", "Sync 1", ""},
                                                                {"Call legal", std::nullopt, "", "4 Mar"}}));
  EXPECT_EQ(digest.trends, (std::vector<std::string>{"Backlog shrank"}));
  EXPECT_EQ(digest.open_items, (std::vector<std::string>{"Budget?"}));

  DigestResult empty;
  // An answer with no fields set is accepted and yields empty lists under the fixed title.
  fill_digest_content(empty, DigestPayload{});
  EXPECT_EQ(empty.title, "Meeting Digest");
  EXPECT_TRUE(empty.executive_summary.empty());
  EXPECT_TRUE(empty.themes.empty() && empty.decisions.empty() && empty.action_items.empty());
}

TEST(DigestMeetingRefs, ReadFromTheCommandArgument) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<DigestMeetingRef>> refs;  // none: refused
  };
  // A reference may be an object or a list of values in the order id, title, date. The title and
  // date may be left out and are then empty, but a null in their place refuses the whole list.
  // Unknown keys are ignored.
  const std::vector<Case> cases = {
      {"all keys", R"([{"id": "m-1", "title": "Sync", "date": "3 Mar 2026", "extra": 1}])",
       std::vector<DigestMeetingRef>{{"m-1", "Sync", "3 Mar 2026"}}},
      {"no title or date", R"([{"id": "m-1"}])", std::vector<DigestMeetingRef>{{"m-1", "", ""}}},
      {"the positional form", R"([["m-1", "Sync"]])", std::vector<DigestMeetingRef>{{"m-1", "Sync", ""}}},
      {"no id", R"([{"title": "Sync"}])", std::nullopt},
      {"a null title", R"([{"id": "m-1", "title": null}])", std::nullopt},
      {"a null date", R"([{"id": "m-1", "date": null}])", std::nullopt},
      {"not a list", R"({"id": "m-1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto refs = support::json::decode<std::vector<DigestMeetingRef>>(c.text);
    if (c.refs) {
      ASSERT_TRUE(refs) << c.name << ": " << refs.error().text();
      EXPECT_EQ(*refs, *c.refs) << c.name;
    } else {
      EXPECT_FALSE(refs) << c.name;
    }
  }
  auto no_id = support::json::decode<std::vector<DigestMeetingRef>>(std::string(R"([{"date": "x"}])"));
  ASSERT_FALSE(no_id);
  // The message has to name the missing key, so that the sender can tell what was wrong with the
  // argument.
  EXPECT_NE(no_id.error().text().find("id"), std::string::npos) << no_id.error().text();
}

TEST(DigestRules, GenerateModeIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(is_generate_digest_mode("generate"));
  EXPECT_TRUE(is_generate_digest_mode("GENERATE"));
  EXPECT_FALSE(is_generate_digest_mode("skip"));
  // The mode is not trimmed, so a leading space makes it a different word.
  EXPECT_FALSE(is_generate_digest_mode(" generate"));
  EXPECT_FALSE(is_generate_digest_mode(""));
}

}  // namespace
}  // namespace hesk::meeting
