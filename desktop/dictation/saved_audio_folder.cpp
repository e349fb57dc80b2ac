#include "desktop/dictation/saved_audio_folder.h"

#include <sys/stat.h>

#include <system_error>

#include "desktop/shell/recovery/saved_audio_retry.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;

// Nobody but the owner can change it: not others, and not a group unless it is the user's own.
bool closed_to_others(const struct stat& info, const core::FileOwner& owner) {
  if (info.st_mode & S_IWOTH) return false;
  return !(info.st_mode & S_IWGRP) || owner.group_write_is_private(info.st_gid);
}

bool trusted_folder(const fs::path& folder, const core::FileOwner& owner) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == owner.user && closed_to_others(info, owner);
}

// A link is not followed: it could point anywhere the user can read.
bool trusted_file(const fs::path& file, const core::FileOwner& owner) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_uid == owner.user && closed_to_others(info, owner);
}

}  // namespace

std::optional<std::string> newest_saved_wav(const fs::path& folder, const core::FileOwner& owner) {
  if (!trusted_folder(folder, owner)) return std::nullopt;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::optional<std::string> newest;
  fs::file_time_type newest_time;
  for (const fs::directory_entry& entry : entries) {
    const fs::path& path = entry.path();
    if (path.extension() != ".wav") continue;
    const std::string stem = path.stem().string();
    if (!shell::is_uuid_text(stem) || !trusted_file(path, owner)) continue;
    std::error_code time_error;
    const fs::file_time_type written = entry.last_write_time(time_error);
    if (time_error) continue;
    if (!newest || written >= newest_time) {
      newest = stem;
      newest_time = written;
    }
  }
  return newest;
}

}  // namespace hesk::dictation
