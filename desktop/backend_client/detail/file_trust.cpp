/*
 * Judges whether an executable or its folder could be altered by someone other than the user or
 * root. Both checks stat the path, following links, and share one ownership and permission test.
 * They return the first reason found, or nullopt when none applies.
 */
#include "desktop/backend_client/detail/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace hesk::backend_client::detail {

namespace {

std::optional<std::string> foreign_writer(const struct stat& info, const hesk::core::FileOwner& owner,
                                          bool sticky_allowed) {
  if (info.st_uid != owner.user && info.st_uid != 0) return "it belongs to another user";
  // The sticky bit excuses a world-writable folder, such as one with mode 1777, because there only
  // an entry's owner, the folder's owner or root may rename or delete the entry. Files are checked
  // without this exemption.
  if ((info.st_mode & S_IWOTH) && !(sticky_allowed && (info.st_mode & S_ISVTX))) {
    return "anyone may write to it";
  }
  if ((info.st_mode & S_IWGRP) && !owner.group_write_is_private(info.st_gid)) {
    return info.st_gid == owner.group ? "other members of its group may write to it" : "another group may write to it";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_file(const std::filesystem::path& file, const hesk::core::FileOwner& owner) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return "it cannot be read";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "it is not executable";
  return foreign_writer(info, owner, false);
}

std::optional<std::string> untrusted_folder(const std::filesystem::path& folder, const hesk::core::FileOwner& owner) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "its folder cannot be read";
  if (auto fault = foreign_writer(info, owner, true)) return "its folder: " + *fault;
  return std::nullopt;
}

}  // namespace hesk::backend_client::detail
