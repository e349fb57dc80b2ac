#pragma once
// What the library's list, overviews, search and clean-up ask of the meetings folder and of one
// meeting folder: which sub-folders are meetings, which one is being captured, whether a folder
// holds audio or a finished transcript, what its cached minutes say, and which tags the user
// dismissed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/meeting_engine_state.h"

namespace hesk::meeting {

// The audio a meeting folder may hold, in the order they are looked at.
inline constexpr std::string_view kMeetingAudioFileNames[] = {"meeting.merged.wav", "mic.wav", "system.wav"};

struct LibraryFolder {
  std::string id;  // the folder's name
  std::filesystem::path path;
};

// The sub-folders that are meetings, in the order the listing gives them: directories (never a
// link) whose name is valid UTF-8 and a meeting id as it stands (no dot, so never ".digests";
// no white space around it). Entries that cannot be read are passed over; a meetings folder that
// cannot be listed gives none.
std::vector<LibraryFolder> library_folders(const std::filesystem::path& meetings_folder);

// The meeting id of the running capture session, copied under its lock; none without a session
// or when that lock is poisoned.
std::optional<std::string> active_meeting_id(MeetingEngineState& state);

// One of the audio files is a regular file in the folder, else the folder holds a finished
// transcript or a transcript text with words.
bool has_local_files(const std::filesystem::path& folder);

// What the list and the overviews show of a meeting's cached minutes; all empty without them (a
// read failure counts as none).
struct MinutesFacts {
  bool has_intelligence = false;
  std::optional<std::string> title;  // trimmed, and only when that leaves some text
  std::vector<std::string> tags;
  std::uint64_t action_count = 0;
  std::uint64_t decision_count = 0;
};
MinutesFacts minutes_facts(const std::filesystem::path& folder);

// `tags` without those equal to a dismissed one when ASCII letters are compared without case;
// the rest keep their order.
std::vector<std::string> without_dismissed_tags(std::vector<std::string> tags,
                                                const std::vector<std::string>& dismissed);

}  // namespace hesk::meeting
