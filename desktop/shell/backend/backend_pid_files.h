#pragma once
// The files that remember which backend child an earlier run started, and the names a backend
// executable goes by. Only the primary file is ever written; the legacy one, left by older
// releases, is only read and removed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/paths/folder_provider.h"

namespace hesk::shell {

inline constexpr std::string_view kBackendPidFolder = "Tolvane";
inline constexpr std::string_view kBackendPidFile = "tolvane-backend.pid";
inline constexpr std::string_view kLegacyBackendPidFolder = "Hesk";
inline constexpr std::string_view kLegacyBackendPidFile = "hesk-backend.pid";

// The local data folder; else the home folder's ".local/share"; else the temporary folder.
std::filesystem::path backend_pid_base_dir(const core::FolderProvider& folders);
// {base}/Tolvane/tolvane-backend.pid: the one pid file written.
std::filesystem::path backend_pid_path(const core::FolderProvider& folders);
// The primary file, then the legacy {base}/Hesk/hesk-backend.pid.
std::array<std::filesystem::path, 2> backend_pid_paths(const core::FolderProvider& folders);

// A pid file's content: decimal digits (an optional leading "+") with white space around them,
// within 32 bits unsigned. Anything else is none.
std::optional<std::uint32_t> parse_backend_pid(std::string_view text);

// "tolvane-backend" or "hesk-backend", with or without ".exe", compared exactly.
bool is_backend_process_name(std::string_view name);
// True when the path's file name is a backend name.
bool is_backend_exe_path(const std::filesystem::path& path);

}  // namespace hesk::shell
