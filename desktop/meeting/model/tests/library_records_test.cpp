/*
 * Checks three small library records: the user's overrides per meeting, the user's tags for a
 * meeting, and the entry a meeting search is given. Overrides and tags are read from text and
 * written as indented JSON, while the search entry is read from an already parsed value. In each,
 * an absent optional member takes a default, and the refused cases mark where that leniency ends.
 */
#include "desktop/meeting/model/library_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/json/value.h"

namespace hesk::meeting {
namespace {

using support::json::Value;

TEST(MeetingOverride, WritesTitleAndLinkOnlyWhenSet) {
  MeetingOverrides overrides;
  // Indexing creates a default entry. The ids are added out of order on purpose, since the
  // expected text lists local-1 first.
  overrides["local-2"].favorite = true;
  overrides["local-1"] = MeetingOverride{"Budget review", false, true, {"finance", "Q3"}, "https://lark.example/doc"};
  // For local-2 the title and link are left out entirely, whereas the flags and the tag list are
  // written even at their defaults.
  EXPECT_EQ(encode_meeting_overrides(overrides), R"({
  "local-1": {
    "title": "Budget review",
    "favorite": false,
    "hidden": true,
    "dismissed_tags": [
      "finance",
      "Q3"
    ],
    "lark_doc_url": "https://lark.example/doc"
  },
  "local-2": {
    "favorite": true,
    "hidden": false,
    "dismissed_tags": []
  }
})");
  auto back = read_meeting_overrides(encode_meeting_overrides(overrides));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, overrides);
}

TEST(MeetingOverride, MissingMembersTakeDefaultsAndOnlyTitleAndLinkMayBeNull) {
  // Entry a lacks every member, and entry b has null for the two members that allow it plus an
  // unknown one. Both must equal a default override.
  auto overrides = read_meeting_overrides(R"({"a": {}, "b": {"title": null, "lark_doc_url": null, "pinned": 1}})");
  ASSERT_TRUE(overrides) << overrides.error();
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(meeting_override_is_empty(overrides->at(id))) << id;
    EXPECT_EQ(overrides->at(id), MeetingOverride{}) << id;
  }
  EXPECT_FALSE(read_meeting_overrides(R"({"a": {"favorite": null}})"));
  EXPECT_FALSE(read_meeting_overrides(R"({"a": {"dismissed_tags": null}})"));
  // A repeated member is refused even though each value is valid by itself.
  EXPECT_FALSE(read_meeting_overrides(R"({"a": {"hidden": true, "hidden": false}})"));
  EXPECT_FALSE(read_meeting_overrides(R"({"a": {}} x)"));
}

TEST(MeetingOverride, AnyDecisionMakesItNonEmpty) {
  EXPECT_TRUE(meeting_override_is_empty({}));
  // Changes one member of a fresh override, so each check below depends on that member alone.
  auto changed = [](auto change) {
    MeetingOverride entry;
    change(entry);
    return entry;
  };
  // A title set to an empty string still counts as a decision. What matters is whether the title
  // is set, not whether it has text.
  EXPECT_FALSE(meeting_override_is_empty(changed([](MeetingOverride& o) { o.title = ""; })));
  EXPECT_FALSE(meeting_override_is_empty(changed([](MeetingOverride& o) { o.favorite = true; })));
  EXPECT_FALSE(meeting_override_is_empty(changed([](MeetingOverride& o) { o.hidden = true; })));
  EXPECT_FALSE(meeting_override_is_empty(changed([](MeetingOverride& o) { o.dismissed_tags = {"x"}; })));
  EXPECT_FALSE(meeting_override_is_empty(changed([](MeetingOverride& o) { o.lark_doc_url = "u"; })));
}

TEST(MeetingUserTags, WritesTheListAndReadsMissingAsEmptyButNotNull) {
  EXPECT_EQ(encode_meeting_tags({{"budget", "q3"}}), "{\n  \"tags\": [\n    \"budget\",\n    \"q3\"\n  ]\n}");
  // An empty list is still written, not left out.
  EXPECT_EQ(encode_meeting_tags({}), "{\n  \"tags\": []\n}");
  auto empty = read_meeting_tags("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->tags.empty());
  EXPECT_FALSE(read_meeting_tags(R"({"tags": null})"));
  EXPECT_FALSE(read_meeting_tags(R"({"tags": []} [])"));
}

TEST(MeetingSearchInput, NeedsAnIdAndDefaultsTheTitle) {
  auto only_id = read_meeting_search_input(*Value::parse(R"({"id": "local-1", "date": "Mon"})"));
  ASSERT_TRUE(only_id) << only_id.error();
  EXPECT_EQ(*only_id, (MeetingSearchInput{"local-1", ""}));

  auto only_title = read_meeting_search_input(*Value::parse(R"({"title": "Standup"})"));
  ASSERT_FALSE(only_title);
  EXPECT_THAT(only_title.error(), ::testing::HasSubstr("missing field `id`"));

  // The array form needs exactly two values. The title may be absent from an object, but a
  // one-element array is refused, as is a third element.
  auto pair = read_meeting_search_input(*Value::parse(R"(["local-2", "Retro"])"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(*pair, (MeetingSearchInput{"local-2", "Retro"}));
  EXPECT_FALSE(read_meeting_search_input(*Value::parse(R"(["local-2", "Retro", 3])")));
  EXPECT_FALSE(read_meeting_search_input(*Value::parse(R"(["local-2"])")));
  EXPECT_FALSE(read_meeting_search_input(*Value::parse(R"({"id": 5})")));
}

}  // namespace
}  // namespace hesk::meeting
