#pragma once
// Paths that come from outside (a file a user placed, a command argument) may name any file on
// the machine; meeting code only follows one that really lies inside its own folder.

#include <filesystem>
#include <optional>

namespace hesk::meeting {

// `path` with every link and ".." resolved, when it exists and lies below `root` (itself
// resolved, so a linked app-data folder still works); `root` itself does not count. None
// otherwise, also when either cannot be resolved.
std::optional<std::filesystem::path> resolve_inside_folder(const std::filesystem::path& root,
                                                           const std::filesystem::path& path);

}  // namespace hesk::meeting
