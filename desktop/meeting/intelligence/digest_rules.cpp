/*
 * Computes the parts of a digest that need no model call and cleans the parts that came from one.
 * fill_digest_content overwrites the title, the summary and the five content lists of a
 * DigestResult from one parsed answer and leaves its other fields alone. The remaining functions
 * derive labels, recaps, the date span and the id from their arguments only, so equal input gives
 * equal output.
 */
#include "desktop/meeting/intelligence/digest_rules.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/intelligence/siphash.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

// Valid UTF-8 never contains this byte, so neighbouring ids cannot run together: "ab", "c" and
// "a", "bc" give different hash inputs.
constexpr char kIdSeparator = '\xff';

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(support::trim(*text)) : std::string();
}

std::vector<std::string> non_blank_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (auto text = non_blank_trimmed(entry)) kept.push_back(std::move(*text));
  }
  return kept;
}

}  // namespace

bool is_generate_digest_mode(std::string_view mode) { return support::eq_ignore_ascii_case(mode, "generate"); }

std::string digest_display_title(std::string_view ref_title, std::optional<std::string_view> minutes_title) {
  if (auto title = non_blank_trimmed(ref_title)) return std::move(*title);
  if (auto title = non_blank_trimmed(minutes_title)) return std::move(*title);
  return std::string(kUntitledMeeting);
}

std::string digest_recap(std::string_view summary) {
  std::string one_line;
  // White space is collapsed before the cut, so line breaks and indentation do not use up the
  // character limit.
  for (std::string_view word : support::split_words(summary)) {
    if (!one_line.empty()) one_line += ' ';
    one_line += word;
  }
  return truncate_with_ellipsis(one_line, kDigestRecapChars);
}

std::string digest_date_range(const std::vector<DigestMeetingRef>& refs) {
  // These views point into `refs`; the chosen dates are copied into the returned string.
  std::vector<std::string_view> dates;
  for (const DigestMeetingRef& ref : refs) {
    std::string_view date = support::trim(ref.date);
    if (!date.empty()) dates.push_back(date);
  }
  // Must come before front() and back(), which are undefined on an empty vector.
  if (dates.empty()) return {};
  if (dates.front() == dates.back()) return std::string(dates.front());
  return std::string(dates.front()) + " \u2013 " + std::string(dates.back());
}

// Takes the ids by value because it sorts them, leaving the caller's order intact. Ids b, a with
// "Generate" and ids a, b with "generate" both hash a, FF, b, FF, generate, FF.
std::string digest_id(std::vector<std::string> included_meeting_ids, std::string_view mode) {
  // std::string compares as unsigned bytes, so this is the byte order whatever char's sign.
  std::sort(included_meeting_ids.begin(), included_meeting_ids.end());
  std::string input;
  for (const std::string& id : included_meeting_ids) {
    input += id;
    input += kIdSeparator;
  }
  input += support::to_ascii_lower(mode);
  input += kIdSeparator;
  // The zero padding keeps every id 23 characters long. A change to the separators, the
  // lower-casing or the hash arguments gives the same meetings a different id.
  return fmt::format("digest-{:016x}", siphash(input, 0, 0, 1, 3));
}

std::string digest_title(const std::optional<std::string>& answer_title) {
  // The blank test comes first: a title that only cleaning empties stays empty.
  std::optional<std::string> title = non_blank_trimmed(answer_title);
  return title ? clean_meeting_title(*title) : std::string(kDefaultDigestTitle);
}

void fill_digest_content(DigestResult& digest, const DigestPayload& answer) {
  digest.title = digest_title(answer.title);
  digest.executive_summary = trimmed(answer.executive_summary);
  // Each list is emptied before it is refilled, so a digest filled a second time keeps nothing
  // from the earlier answer.
  digest.themes.clear();
  for (const DigestThemePayload& theme : answer.themes) {
    std::optional<std::string> title = non_blank_trimmed(theme.title);
    if (!title) continue;
    digest.themes.push_back({std::move(*title), trimmed(theme.detail), non_blank_entries(theme.meetings)});
  }
  digest.decisions.clear();
  for (const DigestDecisionPayload& decision : answer.decisions) {
    std::optional<std::string> text = non_blank_trimmed(decision.text);
    if (!text) continue;
    digest.decisions.push_back({std::move(*text), trimmed(decision.meeting), trimmed(decision.date)});
  }
  digest.action_items.clear();
  for (const DigestActionPayload& item : answer.action_items) {
    std::optional<std::string> title = non_blank_trimmed(item.title);
    if (!title) continue;
    // The owner stays optional, so "nobody named" remains distinct, while an absent meeting or
    // date becomes an empty string.
    digest.action_items.push_back(
        {std::move(*title), non_blank_trimmed(item.owner), trimmed(item.meeting), trimmed(item.date)});
  }
  digest.trends = non_blank_entries(answer.trends);
  digest.open_items = non_blank_entries(answer.open_items);
}

}  // namespace hesk::meeting
