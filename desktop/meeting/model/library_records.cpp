/*
 * Reads and writes the user's own choices about meetings as JSON. The descriptors fix the keys and
 * their defaults, the encoders and readers pass through them, and `meeting_override_is_empty`
 * tells when an override no longer holds anything worth keeping. Search entries are read but not
 * written here.
 */
#include "desktop/meeting/model/library_records.h"

namespace hesk::meeting {

namespace json = support::json;

// Any member may be missing: an entry of just {"hidden": true} reads as hidden, not favorite, with
// no dismissed tags and no title or link.
support::json::RecordDescriptor<MeetingOverride> MeetingOverride::describe() {
  namespace json = support::json;
  using O = MeetingOverride;
  return json::record("MeetingOverride", json::optional("title", &O::title).omit_when_empty(),
                      json::defaulted("favorite", &O::favorite), json::defaulted("hidden", &O::hidden),
                      json::defaulted("dismissed_tags", &O::dismissed_tags),
                      json::optional("lark_doc_url", &O::lark_doc_url).omit_when_empty());
}

support::json::RecordDescriptor<MeetingUserTags> MeetingUserTags::describe() {
  namespace json = support::json;
  return json::record("MeetingUserTags", json::defaulted("tags", &MeetingUserTags::tags));
}

support::json::RecordDescriptor<MeetingSearchInput> MeetingSearchInput::describe() {
  namespace json = support::json;
  using I = MeetingSearchInput;
  // The array form must hold both values.
  return json::record("MeetingSearchInput", json::field("id", &I::id), json::defaulted("title", &I::title))
      .tail_defaults(false);
}

// Tests whether the title and link are present, not what they say, so a title set to an empty
// string still counts as a decision. A member added to the override must be tested here too, or an
// entry holding nothing else would be reported as empty.
bool meeting_override_is_empty(const MeetingOverride& override_entry) {
  return !override_entry.title && !override_entry.favorite && !override_entry.hidden &&
         override_entry.dismissed_tags.empty() && !override_entry.lark_doc_url;
}

std::string encode_meeting_overrides(const MeetingOverrides& overrides) {
  return json::encode(overrides, json::Style::pretty);
}

std::string encode_meeting_tags(const MeetingUserTags& tags) { return json::encode(tags, json::Style::pretty); }

// A failed read is an error and not an empty map, so the caller can tell damaged text from a user
// without overrides.
support::Result<MeetingOverrides> read_meeting_overrides(std::string_view text) {
  auto overrides = json::decode<MeetingOverrides>(text);
  if (!overrides) return std::unexpected(overrides.error().text());
  return std::move(*overrides);
}

support::Result<MeetingUserTags> read_meeting_tags(std::string_view text) {
  auto tags = json::decode<MeetingUserTags>(text);
  if (!tags) return std::unexpected(tags.error().text());
  return std::move(*tags);
}

support::Result<MeetingSearchInput> read_meeting_search_input(const json::Value& value) {
  auto input = json::decode<MeetingSearchInput>(value);
  if (!input) return std::unexpected(input.error().text());
  return std::move(*input);
}

}  // namespace hesk::meeting
