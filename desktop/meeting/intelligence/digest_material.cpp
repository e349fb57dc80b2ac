/*
 * Builds the text handed to the synthesis call. Each meeting becomes one block,
 * group_digest_blocks splits the list of blocks by index against a byte budget, and
 * join_digest_blocks turns blocks into one message. A partial digest re-enters through
 * partial_digest_block in the same line layout as a meeting, so one prompt can read both. The
 * functions share no state, and both block builders pass action items through action_lines, which
 * keeps the owner wording alike.
 */
#include "desktop/meeting/intelligence/digest_material.h"

#include <cstddef>

#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

// Owner first, so the model reads who before what.
std::string action_line(std::string_view title, const std::optional<std::string>& owner) {
  if (auto named = non_blank_trimmed(owner)) return "- " + *named + " \u2014 " + std::string(title);
  return "- " + std::string(title);
}

void action_lines(std::string& out, std::string_view title, const std::optional<std::string>& owner) {
  std::string_view trimmed_title = support::trim(title);
  if (!trimmed_title.empty()) append_line(out, action_line(trimmed_title, owner));
}

}  // namespace

std::string digest_meeting_block(const DigestMeetingInput& meeting, std::uint64_t summary_cap) {
  std::string block;
  if (support::trim(meeting.date).empty()) {
    append_line(block, "### " + meeting.title);
  } else {
    append_line(block, "### " + meeting.title + " (" + meeting.date + ")");
  }
  append_line(block, "Summary:");
  // The cap counts characters while group_digest_blocks counts bytes, so a summary in a multi-byte
  // script takes more of the budget than its character count suggests.
  append_line(block, truncate_with_ellipsis(meeting.summary, static_cast<std::size_t>(summary_cap)));
  if (!meeting.decisions.empty()) {
    append_line(block, "Decisions:");
    for (const std::string& decision : meeting.decisions) {
      std::string_view text = support::trim(decision);
      if (!text.empty()) append_line(block, "- " + std::string(text));
    }
  }
  if (!meeting.action_items.empty()) {
    append_line(block, "Action items:");
    for (const DigestActionInput& item : meeting.action_items) action_lines(block, item.title, item.owner);
  }
  return block;
}

std::string partial_digest_block(const DigestPayload& partial) {
  std::string block;
  append_line(block, "### Partial digest: " + non_blank_trimmed(partial.title).value_or("Partial digest"));
  if (auto summary = non_blank_trimmed(partial.executive_summary)) {
    append_line(block, "Summary:");
    append_line(block, *summary);
  }
  if (!partial.decisions.empty()) {
    append_line(block, "Decisions:");
    for (const DigestDecisionPayload& decision : partial.decisions) {
      if (auto text = non_blank_trimmed(decision.text)) append_line(block, "- " + *text);
    }
  }
  if (!partial.action_items.empty()) {
    append_line(block, "Action items:");
    for (const DigestActionPayload& item : partial.action_items) {
      // An absent title is skipped here, before the dereference; a blank one is dropped inside
      // action_lines.
      if (item.title) action_lines(block, *item.title, item.owner);
    }
  }
  return block;
}

std::vector<std::vector<std::size_t>> group_digest_blocks(const std::vector<std::string>& blocks,
                                                          std::uint64_t budget) {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> current;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t size = blocks[i].size();
    // Compared as `size > budget - sum` so a huge budget cannot overflow the sum.
    if (!current.empty() && (sum > budget || size > budget - sum)) {
      groups.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before it collects the
      // next group.
      current.clear();
      sum = 0;
    }
    current.push_back(i);
    // With a budget of 100, sizes 60, 30 and 20 give groups {0, 1} and {2}. A lone block of 150
    // takes the sum past the budget; the `sum > budget` test then closes the group before `budget
    // - sum` could wrap around.
    sum += size;
  }
  // The last group is still open when the loop ends; without blocks there is none, and the result
  // is empty.
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

std::string join_digest_blocks(const std::vector<std::string>& blocks) {
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += blocks[i];
  }
  return joined;
}

}  // namespace hesk::meeting
