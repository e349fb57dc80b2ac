#pragma once
// What the user writes by hand beside a meeting: free notes ("meeting.notes.md", exactly as
// saved) and a checklist of their own actions ("meeting.manual-actions.json"). A save without
// content removes the file, so neither file is ever blank.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/manual_actions.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingNotesFileName = "meeting.notes.md";

// The notes; "" when the file is missing or not UTF-8. Error: "failed to read notes: {cause}"
// for a folder in the file's place or a read that fails, so the user is never shown empty notes
// that a save would then fail to replace.
support::Result<std::string> read_meeting_notes(const std::filesystem::path& meeting_folder);

// Stores `notes` unchanged, making the folder when needed; blank notes remove the file instead.
// Errors: "failed to create meeting directory: {}", "failed to write notes: {}", and for a file
// that blank notes cannot remove "failed to delete notes: {}" (the old notes would otherwise
// come back on the next read).
support::Result<void> save_meeting_notes(const std::filesystem::path& meeting_folder, std::string_view notes);

// The saved items in order; none when the file is missing or cannot be read as the record.
std::vector<ManualAction> read_manual_action_items(const std::filesystem::path& meeting_folder);

// Trims each title and drops the blank ones, then stores the rest, making the folder when
// needed; no item left removes the file. Errors: "failed to create meeting directory: {}",
// "failed to write manual actions: {}", "failed to delete manual actions: {}".
support::Result<void> save_manual_action_items(const std::filesystem::path& meeting_folder,
                                               std::vector<ManualAction> items);

}  // namespace hesk::meeting
