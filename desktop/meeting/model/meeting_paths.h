#pragma once
// Where meetings live: one folder per meeting id inside the meetings folder of app data.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The meetings folder's name inside app data.
inline constexpr std::string_view kMeetingsFolderName = "meetings";
// Inside the meetings folder: the saved digests, never a meeting of its own.
inline constexpr std::string_view kDigestsFolderName = ".digests";

// A meeting folder's audio files, in the order the library prefers one to play.
inline constexpr std::array<std::string_view, 5> kMeetingAudioFiles = {"meeting.merged.wav", "meeting.wav", "audio.wav",
                                                                       "mic.wav", "system.wav"};

// The meetings' audio files as paths relative to app data, "*" for the meeting's folder: all the
// pages may load from the disk.
std::vector<std::string> meeting_audio_asset_patterns();

// The id trimmed, when it can only name one folder: 1 to 128 bytes of ASCII letters, digits, '-'
// and '_'. Anything else (dots, slashes, inner spaces, other characters) gives none.
std::optional<std::string> validate_meeting_id(std::string_view id);

// The meetings folder (it need not exist).
std::filesystem::path meetings_dir(const core::FolderProvider& folders);

// The folder of one meeting (it need not exist). Errors: "invalid meeting id", and "meeting folder
// is a link, not a folder: {id}" when a link stands in its place.
support::Result<std::filesystem::path> meeting_dir(const core::FolderProvider& folders, std::string_view meeting_id);

}  // namespace hesk::meeting
