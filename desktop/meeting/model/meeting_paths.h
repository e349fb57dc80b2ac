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

// True when `folder` is an existing directory and not a link: the program makes every meeting
// folder itself, so a link in a meeting's place was planted and is neither read nor written
// through. Only the last component counts; the meetings folder above may be a link the user made.
bool is_own_meeting_folder(const std::filesystem::path& folder);

// True when a link stands at `folder` (to a folder, a file or nothing).
bool is_link(const std::filesystem::path& folder);

// Whether two paths name one folder: the same once normalised, or the same folder on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// For readers that take an id as given: the error "meeting folder is a link, not a folder: {id}"
// when the trimmed id is a valid one and a link stands in its folder's place; success otherwise
// (an invalid id is the reader's own case).
support::Result<void> refuse_linked_meeting(const std::filesystem::path& meetings_folder, std::string_view meeting_id);

}  // namespace hesk::meeting
