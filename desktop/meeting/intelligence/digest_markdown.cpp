/*
 * Renders a digest as Markdown, from the title and a line of counts down to the single meetings.
 * render_digest_markdown writes into one string and calls a helper for the larger sections,
 * leaving out a section whose data is empty so that no heading stands alone. The helpers append to
 * the same string and close each block with a blank line, which is why they can follow one another
 * in any combination.
 */
#include "desktop/meeting/intelligence/digest_markdown.h"
#include "desktop/meeting/model/meeting_text.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/base/text.h"

namespace hesk::meeting {

namespace {

constexpr std::string_view kUnassignedOwner = "Unassigned";

// Zero takes the plural too: "0 meetings", "1 meeting", "2 meetings".
std::string plural_s(std::size_t count) { return count == 1 ? "" : "s"; }

// A line and its line feed.
void blank_line(std::string& out) { out += '\n'; }

// "- text", or "- text — label" when the label is not empty.
std::string attributed_item(std::string_view text, std::string_view meeting, std::string_view date) {
  std::string item = "- " + std::string(text);
  std::string label = digest_source_label(meeting, date);
  if (!label.empty()) item += " \u2014 " + label;
  return item;
}

void render_themes(std::string& out, const std::vector<DigestTheme>& themes) {
  append_line(out, "## Key Themes");
  blank_line(out);
  for (const DigestTheme& theme : themes) {
    append_line(out, "### " + theme.title);
    blank_line(out);
    if (!theme.detail.empty()) {
      append_line(out, theme.detail);
      blank_line(out);
    }
    if (!theme.meetings.empty()) {
      std::string names;
      // The separator is chosen by whether `names` is still empty, so no comma leads the list: "A"
      // and "B" give "A, B".
      for (const std::string& name : theme.meetings) names += (names.empty() ? "" : ", ") + name;
      append_line(out, "Meetings: " + names);
      blank_line(out);
    }
  }
}

// Groups in order of first appearance; owners are compared exactly, so "Ana" and "ana" are two.
void render_action_items(std::string& out, const std::vector<DigestActionItem>& items) {
  append_line(out, "## Action Items");
  blank_line(out);
  // A vector with a linear search keeps the owners in the order they first appear, which a sorted
  // or hashed set would lose.
  std::vector<std::string> owners;
  for (const DigestActionItem& item : items) {
    // An item without an owner takes the fallback name, and so shares a group with an item whose
    // owner is literally "Unassigned".
    std::string owner = item.owner.value_or(std::string(kUnassignedOwner));
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(std::move(owner));
  }
  for (const std::string& owner : owners) {
    append_line(out, "**" + owner + "**");
    blank_line(out);
    // Goes through all items again for each owner, which keeps their order inside the group:
    // owners Ana, none, Ana give Ana with items one and three, then Unassigned with item two. The
    // fallback must be the same as in the first pass, or items would match no group.
    for (const DigestActionItem& item : items) {
      if (item.owner.value_or(std::string(kUnassignedOwner)) != owner) continue;
      append_line(out, attributed_item(item.title, item.meeting, item.date));
    }
    blank_line(out);
  }
}

// Writes the heading even for an empty list, so callers test for entries first.
void render_bullets(std::string& out, std::string_view heading, const std::vector<std::string>& entries) {
  append_line(out, heading);
  blank_line(out);
  for (const std::string& entry : entries) append_line(out, "- " + entry);
  blank_line(out);
}

void render_meetings(std::string& out, const std::vector<DigestPerMeeting>& meetings) {
  append_line(out, "## Meetings");
  blank_line(out);
  for (const DigestPerMeeting& meeting : meetings) {
    // Trimming serves the test alone: a blank date leaves out the parentheses, and any other is
    // printed as stored.
    if (support::trim(meeting.date).empty()) {
      append_line(out, "### " + meeting.title);
    } else {
      append_line(out, "### " + meeting.title + " (" + meeting.date + ")");
    }
    blank_line(out);
    if (!meeting.recap.empty()) {
      append_line(out, meeting.recap);
      // The note needs both an empty recap and no intelligence. A meeting that was analyzed but
      // has no recap shows its heading alone.
      blank_line(out);
    } else if (!meeting.has_intelligence) {
      append_line(out, "Not analyzed.");
      blank_line(out);
    }
  }
}

}  // namespace

std::string digest_source_label(std::string_view meeting, std::string_view date) {
  std::string label(support::trim(meeting));
  std::string_view trimmed_date = support::trim(date);
  if (!trimmed_date.empty()) {
    // The comma goes in only between two parts: "Standup" and "Monday" give "Standup, Monday", a
    // blank meeting gives "Monday", and two blanks give an empty label.
    if (!label.empty()) label += ", ";
    label += trimmed_date;
  }
  return label;
}

std::string render_digest_markdown(const DigestResult& digest) {
  std::string out;
  append_line(out, "# " + digest.title);
  blank_line(out);

  std::string meta;
  // A range "last week" with three meetings reads "last week · 3 meetings"; without a range the
  // count stands alone, with no leading dot.
  if (!digest.date_range.empty()) meta = digest.date_range + " \u00b7 ";
  meta += std::to_string(digest.meeting_count) + " meeting" + plural_s(digest.meeting_count);
  append_line(out, meta);
  blank_line(out);

  // Counted from the skipped list itself, independently of meeting_count above.
  if (!digest.skipped.empty()) {
    append_line(out, std::to_string(digest.skipped.size()) + " meeting" + plural_s(digest.skipped.size()) +
                         " skipped (not analyzed).");
    blank_line(out);
  }
  if (!digest.executive_summary.empty()) {
    append_line(out, "## Executive Summary");
    blank_line(out);
    append_line(out, digest.executive_summary);
    blank_line(out);
  }
  if (!digest.themes.empty()) render_themes(out, digest.themes);
  if (!digest.decisions.empty()) {
    append_line(out, "## Decisions");
    blank_line(out);
    for (const DigestDecisionItem& decision : digest.decisions) {
      append_line(out, attributed_item(decision.text, decision.meeting, decision.date));
    }
    blank_line(out);
  }
  if (!digest.action_items.empty()) render_action_items(out, digest.action_items);
  if (!digest.trends.empty()) render_bullets(out, "## Trends", digest.trends);
  if (!digest.open_items.empty()) render_bullets(out, "## Open Items", digest.open_items);
  if (!digest.per_meeting.empty()) render_meetings(out, digest.per_meeting);

  // Whichever section came last has left a blank line behind; the trim removes it, so the text
  // ends without a line feed.
  return std::string(support::trim_end(out));
}

}  // namespace hesk::meeting
