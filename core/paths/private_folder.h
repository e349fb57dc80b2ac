#pragma once
// The app-data folder holds the user's settings, device id and error records: only the user may
// enter it.

#include <filesystem>

#include "core/paths/folder_provider.h"
#include "support/base/result.h"

namespace hesk::core {

// What making a folder private did.
enum class PrivateFolder { made, already_private, narrowed };

// Makes `folder` (and missing parents) with rights 0700, or narrows the rights of an existing
// one that others may enter. The error names the folder.
support::Result<PrivateFolder> make_private_folder(const std::filesystem::path& folder);

// The same for app_data_dir(folders).
support::Result<PrivateFolder> make_app_data_private(const FolderProvider& folders);

}  // namespace hesk::core
