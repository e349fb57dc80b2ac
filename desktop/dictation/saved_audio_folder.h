#pragma once
// The newest recording in the saved-audio folder, for a retry that has nothing else to go on.
// Whatever it names is transcribed and typed into the focused field, so only files this user
// wrote count: the folder must be the user's and closed to others, and each file a regular file
// of the user's, closed to others too.

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths/file_owner.h"

namespace hesk::dictation {

// The audio id (the file stem) of the newest "{uuid}.wav" in `folder`: the extension exactly
// "wav", the stem a UUID, the latest last-write time, and of equal times the entry listed later.
// None when the folder cannot be listed or is not trusted, or no entry qualifies.
std::optional<std::string> newest_saved_wav(const std::filesystem::path& folder,
                                            const core::FileOwner& owner = core::current_owner());

}  // namespace hesk::dictation
