/*
 * Stores a recording in steps that stop at the first failure, restricting the folder before the
 * file is written.
 */
#include "desktop/shell/recovery/saved_recording.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "support/fs/atomic_write.h"

namespace hesk::shell {

namespace fs = std::filesystem;

support::Result<void> write_saved_recording(const fs::path& path, std::string_view wav) {
  const fs::path folder = path.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  // Done before the write, so the new file is already behind a private folder while its own mode
  // is still unset. Replacing the mode also removes rights an existing folder gave to others.
  if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(fmt::format("create the recordings folder: {}", error.message()));
  if (auto written = support::write_file_atomic(path, wav); !written) {
    return std::unexpected(fmt::format("write the recording: {}", written.error().message()));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
  if (error) return std::unexpected(fmt::format("make the recording private: {}", error.message()));
  return {};
}

}  // namespace hesk::shell
