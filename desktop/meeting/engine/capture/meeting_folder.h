#pragma once
// The folder a meeting records into must be one this user made: a symbolic link left at the
// meeting's own folder or at a file the capture writes would send the recording wherever it
// points, and a folder of another user lets that user swap its entries while we write. The
// meetings folder above may be a link the user made (to keep meetings on another disk), never
// one another user made.

#include <filesystem>
#include <optional>
#include <string>

namespace hesk::meeting {

// Why a recording must not go into `meeting_dir` (inside `meetings`), as a whole sentence; none
// when every part of the way that exists is a folder of this user, the meeting's folder is no
// link and no track file or live folder in it is one. What does not exist yet is no reason: the
// start makes it.
std::optional<std::string> meeting_folder_refusal(const std::filesystem::path& meetings,
                                                  const std::filesystem::path& meeting_dir);

}  // namespace hesk::meeting
