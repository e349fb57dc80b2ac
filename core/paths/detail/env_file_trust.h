#pragma once
// Environment files can set service endpoints and keys, so one is read only from a place that
// nobody but the user (or the system administrator) could have written to.

#include <filesystem>

#include "core/paths/file_owner.h"

namespace hesk::core::detail {

// The folder is owned by the user or root, and nobody else can write to it: not others, and not
// a group unless it is the user's own group with no other member.
bool is_trusted_folder(const std::filesystem::path& folder, const FileOwner& owner);

// The file (after following links) passes the same test.
bool is_trusted_file(const std::filesystem::path& file, const FileOwner& owner);

}  // namespace hesk::core::detail
