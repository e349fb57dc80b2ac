#pragma once
// The meeting library as the front end lists it: one summary row per meeting on disk, newest
// first; compact overviews of meetings named by id; and fresh ids for meetings about to start.
// Everything is read afresh from the folders on every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/model/library_records.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kUntitledMeeting = "Untitled meeting";

struct LocalMeetingSummary {
  std::string id;
  std::string title;
  std::string status;  // "live" for the meeting being captured, else "ended"
  std::uint64_t created_at_ms = 0;
  std::vector<std::string> tags;
  std::uint64_t action_count = 0;
  std::uint64_t decision_count = 0;
  std::uint64_t word_count = 0;
  bool has_intelligence = false;
  bool favorite = false;
  bool hidden = false;
  bool has_local_files = false;
  std::optional<std::string> lark_doc_url;
  // Why the meeting's state file could not be read; left out when it could (or there is none).
  std::optional<std::string> state_error;

  bool operator==(const LocalMeetingSummary&) const = default;

  static support::json::RecordDescriptor<LocalMeetingSummary> describe();
};

struct MeetingOverview {
  std::optional<std::string> title;  // left out when neither the user nor the minutes give one
  std::vector<std::string> tags;
  std::uint64_t action_count = 0;
  std::uint64_t decision_count = 0;
  std::uint64_t word_count = 0;
  bool has_intelligence = false;
  bool favorite = false;
  bool hidden = false;
  bool has_local_files = false;
  std::optional<std::string> lark_doc_url;

  bool operator==(const MeetingOverview&) const = default;

  static support::json::RecordDescriptor<MeetingOverview> describe();
};

// The meetings of the meetings folder that are being captured (`active_id`), hold audio or a
// finished transcript, or have cached minutes; newest first, equal times in listing order.
std::vector<LocalMeetingSummary> list_local_meetings(const std::filesystem::path& meetings_folder,
                                                     const std::optional<std::string>& active_id,
                                                     const MeetingOverrides& overrides);

// One meeting as the caller named it: the override's choices always, and what its folder holds
// when the id is valid and names a folder.
MeetingOverview meeting_overview(const core::FolderProvider& folders, std::string_view meeting_id,
                                 const MeetingOverrides& overrides);

// The number after "local-" up to the next "-" when there is one, else the folder's last-write
// time (0 when unreadable or before 1970), in milliseconds since 1970.
std::uint64_t meeting_created_at_ms(std::string_view meeting_id, const std::filesystem::path& folder);

// "local-{now_ms}-{n}", n counting from 0 for the life of the process.
std::string new_local_meeting_id(std::uint64_t now_ms);

}  // namespace hesk::meeting
