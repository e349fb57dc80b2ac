#pragma once
// The folders and files the desktop program keeps per user. None of these creates anything;
// callers that need a folder create it themselves.

#include <filesystem>

#include "core/paths/folder_provider.h"

namespace hesk::core {

// Application data: the local data folder, else the home folder's ".local/share", else the
// temporary folder, joined with "Glossmere".
std::filesystem::path app_data_dir(const FolderProvider& folders);

// Logs: the local data folder, else the temporary folder, joined with "Tolvane" and "logs".
std::filesystem::path logs_dir(const FolderProvider& folders);

// The on-device dictation model file (it need not exist).
std::filesystem::path hinglish_model_path(const FolderProvider& folders);

}  // namespace hesk::core
