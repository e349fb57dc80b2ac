// The digest's material: meeting blocks, partial-digest blocks and the grouping by bytes.
#include "desktop/meeting/intelligence/digest_material.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hesk::meeting {
namespace {

// Fixes the exact text of one meeting's block and one partial digest's block, then how finished
// blocks are grouped under a byte budget and joined. Grouping returns indexes into the list of
// blocks, in their order, and looks at sizes only.
TEST(DigestMaterial, MeetingBlock) {
  const DigestMeetingInput full{"m-1",
                                "Sync",
                                "3 Mar",
                                "  Prices up.  ",
                                {" Go annual ", "  "},
                                {{" Send quote ", " Ana "}, {"Book room", "  "}, {" ", "Bo"}}};
  // The blank decision is dropped, a blank owner takes the dash with it, and an item without a
  // task goes even though it names Bo.
  EXPECT_EQ(digest_meeting_block(full, 6000),
            "### Sync (3 Mar)\nSummary:\nPrices up.\nDecisions:\n- Go annual\nAction items:\n- Ana \u2014 Send quote\n"
            "- Book room\n");
  // The two summary lines stay even for an empty summary; empty lists leave their headings out.
  EXPECT_EQ(digest_meeting_block({"m-2", "Bare", "  ", "", {}, {}}, 6000), "### Bare\nSummary:\n\n");
}

TEST(DigestMaterial, PartialBlock) {
  DigestPayload partial;
  partial.executive_summary = "  ";
  partial.decisions = {{" ", std::nullopt, std::nullopt}};
  partial.action_items = {{std::nullopt, "Ana", std::nullopt, std::nullopt}};
  partial.trends = {"not carried"};
  // The headings stay because the lists are not empty, although their only entries have no main
  // text. A blank summary leaves no lines here, unlike in a meeting block.
  EXPECT_EQ(partial_digest_block(partial), "### Partial digest: Partial digest\nDecisions:\nAction items:\n");
}

TEST(DigestMaterial, GroupsGreedilyByBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint64_t budget;
    std::vector<std::vector<std::size_t>> groups;
  };
  // A block joins the current group while the sum stays within the budget: 30 + 30 is exactly 60
  // and fits, so the 1 opens a second group. The separator that joining adds is not counted.
  const std::vector<Case> cases = {
      {"all fit", {10, 20, 30}, 60, {{0, 1, 2}}},
      {"a block over the budget stands alone", {10, 100, 10}, 60, {{0}, {1}, {2}}},
      {"two blocks over the budget together", {40, 40}, 60, {{0}, {1}}},
      {"exactly the budget still fits", {30, 30, 1}, 60, {{0, 1}, {2}}},
      {"a huge budget does not overflow", {5, 5}, UINT64_MAX, {{0, 1}}},
      {"no blocks", {}, 60, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> blocks;
    for (std::size_t size : c.sizes) blocks.emplace_back(size, 'x');
    EXPECT_EQ(group_digest_blocks(blocks, c.budget), c.groups) << c.name;
  }
  EXPECT_EQ(join_digest_blocks({"a\n", "b\n"}), "a\n\n\nb\n");
}

}  // namespace
}  // namespace hesk::meeting
