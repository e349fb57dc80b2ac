/*
 * Judges a folder or file by its type, owner and write permissions from stat(), which follows
 * links. A failed stat() counts as a refusal.
 */
#include "core/paths/detail/env_file_trust.h"

#include <sys/stat.h>

namespace hesk::core::detail {

namespace {

bool is_trusted(const struct stat& info, const FileOwner& owner) {
  if (info.st_uid != owner.user && info.st_uid != 0) return false;
  if (info.st_mode & S_IWOTH) return false;
  // The group is looked up only when its write bit is set, as that lookup can walk the whole user
  // list.
  if ((info.st_mode & S_IWGRP) && !owner.group_write_is_private(info.st_gid)) return false;
  return true;
}

}  // namespace

bool is_trusted_folder(const std::filesystem::path& folder, const FileOwner& owner) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return is_trusted(info, owner);
}

bool is_trusted_file(const std::filesystem::path& file, const FileOwner& owner) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return is_trusted(info, owner);
}

}  // namespace hesk::core::detail
