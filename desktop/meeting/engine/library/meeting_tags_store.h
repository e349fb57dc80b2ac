#pragma once
// A meeting's own tags, "meeting.tags.json" in its folder: the user's labels in the order added
// (as opposed to the tags the meeting intelligence suggests). Read afresh by every caller and
// rewritten whole on every change.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/meeting/model/library_records.h"  // MeetingUserTags
#include "support/base/result.h"

namespace hesk::meeting {

// The folder's tags: a missing or damaged file (or one that is not UTF-8) reads as none,
// silently; a bare array of strings is read as the list. Error: "failed to read meeting tags:
// {cause}" for a folder in the file's place or a read that fails.
support::Result<std::vector<std::string>> load_meeting_tags(const std::filesystem::path& meeting_folder);

// Replaces the folder's tag file with `tags`; the folder must exist. Error:
//   "failed to write meeting tags: {cause}"
support::Result<void> save_meeting_tags(const std::filesystem::path& meeting_folder,
                                        const std::vector<std::string>& tags);

}  // namespace hesk::meeting
