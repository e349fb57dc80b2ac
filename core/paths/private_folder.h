#pragma once
// The app-data folder holds the user's settings, device id and error records: only the user may
// enter it.

#include <filesystem>
#include <system_error>

#include "core/paths/folder_provider.h"
#include "support/base/result.h"

namespace hesk::core {

// What making a folder private did.
enum class PrivateFolder { made, already_private, narrowed };

// Makes `folder` (and missing parents) with rights 0700, or narrows the rights of an existing
// one that others may enter. The error names the folder.
support::Result<PrivateFolder> make_private_folder(const std::filesystem::path& folder);

// Makes `folder` and every missing parent with rights 0700, as create_directories would with a
// wider mode; folders that exist are left as they are. For the folders the program keeps inside
// the app-data folder (meetings, models, diagnostics). The system's error; none when it is done.
std::error_code create_private_folders(const std::filesystem::path& folder);

// The same for app_data_dir(folders).
support::Result<PrivateFolder> make_app_data_private(const FolderProvider& folders);

}  // namespace hesk::core
