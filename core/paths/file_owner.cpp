#include "core/paths/file_owner.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace hesk::core {

namespace {

// Entries larger than this are not ours to judge; the lookup then counts as failed.
constexpr std::size_t kMaxEntryBuffer = 1024 * 1024;
constexpr std::size_t kFirstEntryBuffer = 16 * 1024;

std::optional<std::string> user_name(uid_t user) {
  std::vector<char> buffer(kFirstEntryBuffer);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxEntryBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// nullopt: the group could not be looked up.
std::optional<bool> has_listed_member_other_than(gid_t gid, const std::optional<std::string>& own_name) {
  std::vector<char> buffer(kFirstEntryBuffer);
  struct group entry {};
  struct group* found = nullptr;
  int error = 0;
  while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxEntryBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (!own_name || *own_name != *member) return true;
  }
  return false;
}

// nullopt: the user list could not be read to its end.
std::optional<bool> is_primary_group_of_another_user(gid_t gid, uid_t user) {
  // The walk position is process-wide; this runs at start-up, before other threads read it.
  ::setpwent();
  std::vector<char> buffer(kFirstEntryBuffer);
  std::optional<bool> answer = false;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT) break;  // the end of the list
    if (error != 0 || found == nullptr) {
      answer = std::nullopt;
      break;
    }
    if (found->pw_gid == gid && found->pw_uid != user) {
      answer = true;
      break;
    }
  }
  ::endpwent();
  return answer;
}

}  // namespace

bool group_has_other_members(gid_t group, uid_t user) {
  const std::optional<std::string> own_name = user_name(user);
  const std::optional<bool> listed = has_listed_member_other_than(group, own_name);
  if (!listed || *listed) return true;
  return is_primary_group_of_another_user(group, user).value_or(true);
}

bool FileOwner::group_write_is_private(gid_t file_group) const {
  if (file_group != group) return false;
  return !(has_other_members ? has_other_members(group, user) : group_has_other_members(group, user));
}

FileOwner current_owner() { return {::geteuid(), ::getegid(), nullptr}; }

}  // namespace hesk::core
