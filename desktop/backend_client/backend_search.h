#pragma once
// Where the backend executable is looked for: beside this program, in the debug and release
// folders of this program's folder and of up to seven folders above it, and in the working
// folder's build folders. The program runs the one found with the shared secret and the
// service keys in its environment, so a candidate counts only when it is a regular executable
// file that nobody but the user (or root) could have put or changed there.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/file_owner.h"
#include "support/base/result.h"

namespace hesk::backend_client {

inline constexpr std::string_view kBackendExecutableName = "tolvane-backend";
// Folders searched from this program's folder upwards (this program's folder is the first).
inline constexpr std::size_t kBackendSearchFolders = 8;

// Every place looked at, in order: {exe folder}/tolvane-backend; then for each folder from the
// exe folder upwards (at most 8, fewer when the root comes first) its debug/, release/ and own
// copy; then, when there is a working folder, its target/debug/ and target/release/ copies.
std::vector<std::filesystem::path> backend_candidates(const std::filesystem::path& exe_path,
                                                      const std::optional<std::filesystem::path>& working_folder);

// Why a candidate that exists is passed over; none when it may be run.
std::optional<std::string> untrusted_reason(const std::filesystem::path& candidate, const hesk::core::FileOwner& owner);

// The first candidate that exists and may be run; existing candidates passed over are logged at
// warning level with the reason. Error: "tolvane-backend binary not found — " and a hint.
support::Result<std::filesystem::path> find_backend_executable(
    const std::filesystem::path& exe_path, const std::optional<std::filesystem::path>& working_folder,
    const hesk::core::FileOwner& owner);

}  // namespace hesk::backend_client
