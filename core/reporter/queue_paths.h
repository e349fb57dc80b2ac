#pragma once
// Where the diagnostics queue lives. Nothing here creates anything.

#include <filesystem>

#include "core/paths/folder_provider.h"

namespace hesk::core {

// "diagnostics" inside the application data folder.
std::filesystem::path diagnostics_dir(const FolderProvider& folders);

// "queue.ndjson" inside diagnostics_dir.
std::filesystem::path diagnostics_queue_path(const FolderProvider& folders);

}  // namespace hesk::core
