#pragma once
// The clean-up of meetings that hold nothing worth keeping: no title or star of the user's, no
// minutes, fewer than five transcript words, no track with speech and none of the user's own
// notes, actions or tags. The meeting being captured is never touched.

#include <cstddef>
#include <filesystem>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/library_records.h"

namespace hesk::meeting {

// Files the user wrote by hand: a folder holding one is kept.
inline constexpr std::string_view kMeetingUserFileNames[] = {"meeting.notes.md", "meeting.manual-actions.json",
                                                             "meeting.tags.json"};

// Removes every empty meeting folder and gives how many went. The capture session is asked again
// before each removal, and a folder changed since the clean-up began is kept, so a meeting that
// starts meanwhile is never removed under its writer. A removal that fails is not counted.
std::size_t clear_empty_meetings(MeetingEngineState& state, const std::filesystem::path& meetings_folder,
                                 const MeetingOverrides& overrides);

}  // namespace hesk::meeting
