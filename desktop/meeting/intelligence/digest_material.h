#pragma once
// The plain text a digest is synthesised from: one block per included meeting (its summary,
// decisions and action items), the blocks split into groups that each fit one request, and the
// block that carries a group's partial digest into the final merge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/digest_payload.h"

namespace hesk::meeting {

// TOLVANE_MEETING_DIGEST_SUMMARY_CAP: most characters of one meeting's summary in its block.
inline constexpr std::uint64_t kDefaultDigestSummaryCap = 6000;
// TOLVANE_MEETING_DIGEST_INPUT_CHAR_BUDGET: most bytes of blocks in one request.
inline constexpr std::uint64_t kDefaultDigestInputBudget = 120000;

struct DigestActionInput {
  std::string title;
  std::optional<std::string> owner;

  bool operator==(const DigestActionInput&) const = default;
};

// One included meeting as its block is made from it.
struct DigestMeetingInput {
  std::string id;
  std::string title;  // the display title
  std::string date;   // as the page sent it
  std::string summary;
  std::vector<std::string> decisions;
  std::vector<DigestActionInput> action_items;

  bool operator==(const DigestMeetingInput&) const = default;
};

// "### title (date)" (or "### title" for a blank date), "Summary:" and the summary cut to
// `summary_cap` characters, then "Decisions:" and "Action items:" lists when the lists are not
// empty. An action item with an owner reads owner first: "- Ana — Send the quote".
std::string digest_meeting_block(const DigestMeetingInput& meeting, std::uint64_t summary_cap);

// A partial digest's title, summary, decisions and action items as one block for the final merge.
// Its themes, trends and open items are not carried over.
std::string partial_digest_block(const DigestPayload& partial);

// The blocks' indices in groups, greedily in order: a block joins the current group when that is
// empty or the group's bytes with it stay within `budget`. A block over the budget is never cut;
// it stands alone. The separators joining blocks are not counted.
std::vector<std::vector<std::size_t>> group_digest_blocks(const std::vector<std::string>& blocks, std::uint64_t budget);

// The blocks joined with an empty line between them.
std::string join_digest_blocks(const std::vector<std::string>& blocks);

}  // namespace hesk::meeting
