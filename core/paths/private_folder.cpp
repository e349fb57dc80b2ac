/*
 * Creates folders with owner-only rights, and can take rights away from one that already exists.
 * Both creating functions try mkdir and read errno afterwards, so a folder that appears in between
 * is handled as an existing one. They differ on existing folders: one narrows the target's mode,
 * the other leaves it alone.
 */
#include "core/paths/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/paths/app_paths.h"

namespace hesk::core {

support::Result<PrivateFolder> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error here is dropped because the mkdir below then fails too and reports it.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The mode a new folder gets passes through the umask, which can only narrow 0700.
    return PrivateFolder::made;
  }
  if (errno != EEXIST) {
    return std::unexpected("could not make the folder " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(folder.string() + " is not a folder");
  }
  if ((st.st_mode & 077) == 0) return PrivateFolder::already_private;
  // Masking keeps the owner's bits as they were: 0755 becomes 0700, 0550 becomes 0500.
  if (::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected("could not make the folder " + folder.string() + " private: " + std::strerror(errno));
  }
  return PrivateFolder::narrowed;
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  // The root is its own parent, so this comparison ends the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (std::error_code parent = create_private_folders(folder.parent_path())) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  // Saved first, since is_directory may change errno.
  const int error = errno;
  // Made meanwhile by another thread: what counts is that it is a folder now.
  if (error == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
  return std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
}

support::Result<PrivateFolder> make_app_data_private(const FolderProvider& folders) {
  return make_private_folder(app_data_dir(folders));
}

}  // namespace hesk::core
