/*
 * Turns a model's free-form reply into checked meeting intelligence, and holds the small text
 * helpers the digest code shares. parse_meeting_intelligence cuts the JSON object out of the
 * reply, has it read into a payload, then cleans the title and tags and filters action items and
 * decisions against the transcript. Only a missing object or a failed read is an error; an entry
 * that fails its checks is left out and the rest goes on.
 */
#include "desktop/meeting/intelligence/intelligence_reply.h"

#include <cstddef>
#include <set>
#include <variant>

#include "desktop/meeting/intelligence/evidence_match.h"
#include "desktop/meeting/model/intelligence_payload.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/base/unicode_props.h"

namespace hesk::meeting {

namespace {

// The prompts ask for three to five tags; a sixth is still taken, a seventh is not.
constexpr std::size_t kMaxTags = 6;
// Bytes of UTF-8, so a tag in a script of three-byte characters holds at most ten of them.
constexpr std::size_t kMaxTagBytes = 32;
constexpr std::size_t kMaxTitleChars = 80;

// Support words an entry must carry when there is a transcript: this one for action items, the
// next for decisions. support_matches ignores ASCII case and outer white space.
constexpr std::string_view kFirmSupport = "firm";
constexpr std::string_view kExplicitSupport = "explicit";

std::string_view strip_both_ends(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::vector<std::string> clean_tags(const std::vector<std::string>& proposed) {
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const std::string& raw : proposed) {
    std::string_view tag = support::trim(raw);
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    // A second trim, because removing the marks can expose a space: "# budget" leaves " budget".
    tag = support::trim(tag);
    if (tag.empty() || tag.size() > kMaxTagBytes) continue;
    // The first spelling of a tag wins; later ones differing only in case are the same tag.
    if (!seen.insert(support::to_lowercase(tag)).second) continue;
    tags.emplace_back(tag);
    // Counts kept tags only, so blank, overlong and repeated ones do not use up the limit.
    if (tags.size() == kMaxTags) break;
  }
  return tags;
}

std::optional<MeetingAiActionItem> kept_action_item(const MeetingActionItemPayload& item,
                                                    std::optional<std::string_view> transcript) {
  std::optional<std::string> title = non_blank_trimmed(item.title);
  if (!title) return std::nullopt;
  std::optional<std::string> evidence = non_blank_trimmed(item.evidence);
  if (!support_matches(transcript, item.support, kFirmSupport)) return std::nullopt;
  if (!evidence_supported(transcript, evidence)) return std::nullopt;
  return MeetingAiActionItem{std::move(*title), non_blank_trimmed(item.assignee), non_blank_trimmed(item.due),
                             std::move(evidence)};
}

std::optional<MeetingAiDecision> kept_decision(const MeetingDecisionPayload& decision,
                                               std::optional<std::string_view> transcript) {
  std::optional<std::string> text;
  std::optional<std::string> evidence;
  std::optional<std::string> support;
  // A decision given as a bare string has neither support nor evidence, so it is kept only when
  // there is no transcript to check against.
  if (const auto* plain = std::get_if<std::string>(&decision)) {
    text = non_blank_trimmed(*plain);
  } else {
    const auto& object = std::get<MeetingDecisionObject>(decision);
    text = non_blank_trimmed(object.text);
    evidence = non_blank_trimmed(object.evidence);
    support = object.support;
  }
  if (!text) return std::nullopt;
  if (!support_matches(transcript, support, kExplicitSupport)) return std::nullopt;
  if (!evidence_supported(transcript, evidence)) return std::nullopt;
  return MeetingAiDecision{std::move(*text), std::move(evidence)};
}

}  // namespace

support::Result<ParsedMeetingIntelligence> parse_meeting_intelligence(std::string_view reply,
                                                                      std::optional<std::string_view> transcript) {
  std::optional<std::string> object = extract_json_object(reply);
  if (!object) return std::unexpected(std::string("meeting intelligence returned no JSON object"));
  auto payload = read_intelligence_payload(*object);
  if (!payload) return std::unexpected("meeting intelligence JSON parse failed: " + payload.error());

  ParsedMeetingIntelligence parsed;
  if (payload->title) parsed.title = clean_meeting_title(*payload->title);
  parsed.tags = clean_tags(payload->tags);
  if (payload->summary) parsed.summary = std::string(support::trim(*payload->summary));
  for (const MeetingActionItemPayload& item : payload->action_items) {
    if (auto kept = kept_action_item(item, transcript)) parsed.action_items.push_back(std::move(*kept));
  }
  for (const MeetingDecisionPayload& decision : payload->decisions) {
    if (auto kept = kept_decision(decision, transcript)) parsed.decisions.push_back(std::move(*kept));
  }
  return parsed;
}

// Takes everything from the first opening brace to the last closing one, so nested objects survive
// and prose around them goes: `Sure: {"a":{"b":1}} done` gives `{"a":{"b":1}}`. Whether that is
// valid JSON is left to the payload reader.
std::optional<std::string> extract_json_object(std::string_view reply) {
  const std::string text = strip_code_fences(reply);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // Also covers braces in the wrong order, as in "} {", where the length below would wrap around.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return text.substr(open, close - open + 1);
}

// The steps run from the outside in: "'Budget review.'" loses its double quotes, then the single
// ones, then the full stop, which gives Budget review.
std::string clean_meeting_title(std::string_view title) {
  std::string_view text = support::trim(title);
  // Double quotes first, then single ones: 'x' inside "..." unwraps fully, "x" inside '...' does not.
  text = strip_both_ends(text, '"');
  text = strip_both_ends(text, '\'');
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // Removing quotes or full stops can leave white space at the ends, which must not count towards
  // the limit.
  text = support::trim(text);
  std::string cut = support::cut_to_chars(text, kMaxTitleChars);
  // A smaller size means something was cut off, and the cut may fall just after a space; a title
  // that fits was trimmed above.
  if (cut.size() < text.size()) cut.resize(support::trim_end(cut).size());
  return cut;
}

// Absent and blank text give the same result, so callers need a single test. The returned string
// owns its text and may outlive the view passed in.
std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = support::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hesk::meeting
