#pragma once
// The file-system checks behind the backend executable search.

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths/file_owner.h"

namespace hesk::backend_client::detail {

// Why `file` (links followed) may not be run: not a regular file, not executable, owned by
// someone else than the user or root, or writable by others or by a foreign group.
std::optional<std::string> untrusted_file(const std::filesystem::path& file, const hesk::core::FileOwner& owner);

// Why files in `folder` could be swapped by someone else: owned by another user, or writable by
// others (without the sticky bit) or by a foreign group.
std::optional<std::string> untrusted_folder(const std::filesystem::path& folder, const hesk::core::FileOwner& owner);

}  // namespace hesk::backend_client::detail
