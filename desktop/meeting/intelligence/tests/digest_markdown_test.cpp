// The digest's Markdown against hand-written golden files, and the source label of its items.
#include "desktop/meeting/intelligence/digest_markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hesk::meeting {
namespace {

// Each golden file ends with one line feed, which the rendered text (trimmed at the end) lacks.
std::string golden(std::string_view name) {
  // Binary mode keeps the bytes as stored; text mode on Windows would turn CR LF into LF. The
  // folder macro has to be defined by the build.
  std::ifstream in(std::filesystem::path(TOLVANE_DIGEST_GOLDEN_DIR) / std::string(name), std::ios::binary);
  // A function that returns a value cannot use ASSERT, so a missing file is reported here and the
  // empty text then fails the comparison too.
  EXPECT_TRUE(in) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes off one line feed only, so a second one at the end of a golden file still counts as a
  // difference.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Leaves the other fields at their defaults, so a test shows just the parts its golden file
// depends on.
DigestResult titled(std::string title, std::uint64_t meeting_count) {
  DigestResult digest;
  digest.title = std::move(title);
  digest.meeting_count = meeting_count;
  return digest;
}

TEST(DigestMarkdown, FullDigest) {
  // The count of 2 matches the two entries flagged true in per_meeting; the skipped m-3 is not
  // part of it.
  DigestResult digest = titled("Checkout and Pricing", 2);
  digest.date_range = "3 Mar 2026 \u2013 10 Mar 2026";
  digest.skipped = {{"m-3", "Untitled meeting", "not analyzed yet"}};
  digest.executive_summary = "The team settled pricing.\n\n- Checkout ships in April";
  // The second theme has neither detail nor sources, so the golden file also fixes how a bare
  // title is rendered.
  digest.themes = {{"Pricing", "Annual plan chosen.", {"Sync 1", "Sync 2"}}, {"Hiring", "", {}}};
  digest.decisions = {{"Go annual", "Sync 1", "3 Mar 2026"}};
  digest.action_items = {{"Send quote", "Ana", "Sync 1", "3 Mar 2026"}, {"Book room", std::nullopt, "", ""}};
  digest.trends = {"Fewer tickets"};
  digest.open_items = {"Budget for Q3?"};
  // The entries cover a recap with a date, a blank date with no recap, and a meeting flagged false
  // that has a date.
  digest.per_meeting = {{"m-1", "Sync 1", "3 Mar 2026", "Pricing settled.", true},
                        {"m-2", "Sync 2", " ", "", true},
                        {"m-3", "Untitled meeting", "10 Mar 2026", "", false}};
  EXPECT_EQ(render_digest_markdown(digest), golden("full_digest.md"));
}

TEST(DigestMarkdown, EmptyAnswerWithSkippedMeetings) {
  // The content fields stay empty here, while the meetings still carry recaps. The two digests
  // differ in how many meetings were included and skipped, one of each and then two of each.
  DigestResult one = titled("Meeting Digest", 1);
  one.date_range = "3 Mar 2026";
  one.skipped = {{"m-2", "Untitled meeting", "not analyzed yet"}};
  one.per_meeting = {{"m-1", "Sync 1", "3 Mar 2026", "Prices went up.", true},
                     {"m-2", "Untitled meeting", "", "", false}};
  EXPECT_EQ(render_digest_markdown(one), golden("empty_one_skipped.md"));

  DigestResult two = titled("Meeting Digest", 2);
  two.skipped = {{"m-3", "Untitled meeting", "not analyzed yet"}, {"m-4", "Retro", "analysis failed: x"}};
  two.per_meeting = {{"m-1", "Sync 1", "", "Prices went up.", true},
                     {"m-2", "Sync 2", "", "Checkout moved.", true},
                     {"m-3", "Untitled meeting", "", "", false},
                     {"m-4", "Retro", "", "", false}};
  EXPECT_EQ(render_digest_markdown(two), golden("empty_two_skipped.md"));
}

TEST(DigestMarkdown, ActionItemsGroupByExactOwner) {
  DigestResult digest = titled("Owners", 1);
  // The two items for "Ana" are not neighbours, so grouping has to look past adjacent items. "ana"
  // differs in case only, and a written "Unassigned" stands among items that have no owner at all.
  digest.action_items = {{"First for Ana", "Ana", "Sync 1", ""},
                         {"Nobody named", std::nullopt, "", "4 Mar"},
                         {"Owner literally Unassigned", "Unassigned", "", ""},
                         {"Lower-case ana", "ana", "", ""},
                         {"Second for Ana", "Ana", "", ""},
                         {"Nobody again", std::nullopt, "", ""}};
  EXPECT_EQ(render_digest_markdown(digest), golden("owner_groups.md"));
}

TEST(DigestMarkdown, DecisionLabels) {
  DigestResult digest = titled("Labels", 1);
  // Covers the four combinations of meeting and date; a single space counts as no meeting.
  digest.decisions = {{"Meeting only", "Sync 1", ""},
                      {"Date only", "", "4 Mar"},
                      {"Neither", " ", ""},
                      {"Both trimmed", " Sync 2 ", " 5 Mar "}};
  EXPECT_EQ(render_digest_markdown(digest), golden("source_labels.md"));
}

TEST(DigestMarkdown, SourceLabel) {
  struct Case {
    std::string meeting;
    std::string date;
    std::string label;
  };
  // Both parts are trimmed, and the comma appears only when both have text: " Sync 1 " with " 3
  // Mar " gives "Sync 1, 3 Mar", while a blank date leaves "Sync 1".
  const std::vector<Case> cases = {
      {" Sync 1 ", " 3 Mar ", "Sync 1, 3 Mar"},
      {"Sync 1", "  ", "Sync 1"},
      {"", "3 Mar", "3 Mar"},
      {" ", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_source_label(c.meeting, c.date), c.label) << c.meeting << "|" << c.date;
}

}  // namespace
}  // namespace hesk::meeting
