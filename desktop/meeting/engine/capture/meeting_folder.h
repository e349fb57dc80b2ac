#pragma once
// The folder a meeting records into must be one this user made: a symbolic link left at the
// meetings folder, the meeting's own folder or a file the capture writes would send the recording
// wherever it points, and a folder of another user lets that user swap its entries while we write.

#include <filesystem>
#include <optional>
#include <string>

namespace hesk::meeting {

// Why a recording must not go into `meeting_dir` (inside `meetings`), as a whole sentence; none
// when every part of the way that exists is a real folder of this user and no track file or
// live folder in it is a link. What does not exist yet is no reason: the start makes it.
std::optional<std::string> meeting_folder_refusal(const std::filesystem::path& meetings,
                                                  const std::filesystem::path& meeting_dir);

}  // namespace hesk::meeting
