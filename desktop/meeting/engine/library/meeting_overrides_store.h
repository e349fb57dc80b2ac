#pragma once
// The user's overrides of all meetings (title, favourite, hidden, dismissed AI tags, linked Lark
// document) in one file of the meetings folder. Nothing is cached: each reader loads the file
// afresh and each change rewrites it whole. The file has no lock of its own: its writers are the
// meeting commands, which run one at a time on the event-loop thread.

#include <filesystem>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/model/library_records.h"  // MeetingOverride(s), meeting_override_is_empty
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// ".user-overrides.json" directly in the meetings folder (it need not exist).
std::filesystem::path meeting_overrides_path(const core::FolderProvider& folders);

// Every meeting's override by id. Never fails: a missing or unreadable file (also one that is not
// UTF-8) and one of ASCII white space only give an empty map and stay as they are. A file that
// does not parse is moved aside to ".user-overrides.corrupt-{ms}" (the clock's wall time), and
// logged, so the next save does not destroy what the user could still recover by hand.
MeetingOverrides load_meeting_overrides(const core::FolderProvider& folders, const support::Clock& clock);

// The override of `meeting_id` in `overrides`; a meeting without an entry has the empty one.
MeetingOverride meeting_override_of(const MeetingOverrides& overrides, std::string_view meeting_id);

// Replaces the file with the whole map, creating the meetings folder when missing. Errors:
//   "failed to create meetings dir: {cause}", "failed to write overrides: {cause}"
support::Result<void> save_meeting_overrides(const core::FolderProvider& folders, const MeetingOverrides& overrides);

}  // namespace hesk::meeting
