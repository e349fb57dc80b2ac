#pragma once
// The meeting folders worth looking at first, in order: the one asked for, the one being
// recorded, the one the job worker is on (or finished last), then the newest of the meetings
// folder. The library scan and the meeting intelligence walk this list.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/meeting_engine_state.h"

namespace hesk::meeting {

// At most this many folders come from listing the meetings folder, so a large library costs no
// more than a small one.
inline constexpr std::size_t kListedMeetingDirsCap = 50;

// Without duplicates (compared as paths), keeping each one's first place, and never a link
// (whatever it points at; the meetings folder itself may be one):
//   1. `meetings_folder` joined with the trimmed `meeting_id`, existing or not, when the trimmed
//      id is one plain file name (not empty, ".", "..", nor holding a separator), so an id can
//      never point the caller outside the meetings folder;
//   2. the active capture session's folder;
//   3. the folders of the job status's transcript text and JSON paths and of the speaker
//      labelling's JSON and final transcript paths;
//   4. the sub-folders of `meetings_folder`, newest last-write time first (ties by name), at
//      most kListedMeetingDirsCap; none when it cannot be listed.
// Takes the session lock and then the job-status lock, each only to copy the paths out.
std::vector<std::filesystem::path> meeting_dirs_in_use(MeetingEngineState& state,
                                                       const std::filesystem::path& meetings_folder,
                                                       std::optional<std::string_view> meeting_id);

}  // namespace hesk::meeting
