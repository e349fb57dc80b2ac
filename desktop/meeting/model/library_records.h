#pragma once
// The user's own decisions about meetings, kept apart from what processing produces: the
// per-meeting override (all meetings in ".user-overrides.json" of the meetings folder), a
// meeting's own tags ("meeting.tags.json") and the list the front end hands to the search.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingOverridesFileName = ".user-overrides.json";
inline constexpr std::string_view kMeetingTagsFileName = "meeting.tags.json";

struct MeetingOverride {
  std::optional<std::string> title;  // left out when unset
  bool favorite = false;
  bool hidden = false;
  std::vector<std::string> dismissed_tags;
  std::optional<std::string> lark_doc_url;  // left out when unset

  bool operator==(const MeetingOverride&) const = default;

  static support::json::RecordDescriptor<MeetingOverride> describe();
};

// Meeting id to override; written sorted by id, read in any order.
using MeetingOverrides = std::map<std::string, MeetingOverride>;

// True when the override records no decision at all, so its entry can go.
bool meeting_override_is_empty(const MeetingOverride& override_entry);

struct MeetingUserTags {
  std::vector<std::string> tags;

  bool operator==(const MeetingUserTags&) const = default;

  static support::json::RecordDescriptor<MeetingUserTags> describe();
};

struct MeetingSearchInput {
  std::string id;
  std::string title;

  bool operator==(const MeetingSearchInput&) const = default;

  static support::json::RecordDescriptor<MeetingSearchInput> describe();
};

// The files' text: pretty-printed, no line feed at the end.
std::string encode_meeting_overrides(const MeetingOverrides& overrides);
std::string encode_meeting_tags(const MeetingUserTags& tags);

support::Result<MeetingOverrides> read_meeting_overrides(std::string_view text);
support::Result<MeetingUserTags> read_meeting_tags(std::string_view text);
// One element of the search request, from its parsed form.
support::Result<MeetingSearchInput> read_meeting_search_input(const support::json::Value& value);

}  // namespace hesk::meeting
