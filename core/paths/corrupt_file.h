#pragma once
// A file of ours that cannot be read is kept for the user (and a bug report) instead of being
// written over: it moves aside as "<name>.corrupt-<UTC time>", and the log says so once.

#include <filesystem>
#include <string_view>

#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::core {

// Renames `file` to its corrupt copy beside it and logs one warning naming `why` and the copy.
// Gives the copy's path.
support::Result<std::filesystem::path> set_corrupt_file_aside(const std::filesystem::path& file, std::string_view why,
                                                              support::WallTime now);

}  // namespace hesk::core
