#pragma once
// The user whose files the program trusts (besides root's), with that user's own group. Write
// permission for that group is harmless only where nobody else is in it (a private group, as
// most systems give each user); where the group is shared, its other members could change the
// file.

#include <sys/types.h>

#include <functional>

namespace hesk::core {

// Whether anyone but `user` is in `group`, as a listed member or by having it as primary group.
using GroupMembersCheck = std::function<bool(gid_t group, uid_t user)>;

// Asks the system's user and group databases. A group that cannot be looked up counts as
// having other members. Walks the whole user list, so it belongs to start-up, not hot paths.
bool group_has_other_members(gid_t group, uid_t user);

struct FileOwner {
  uid_t user = 0;
  gid_t group = 0;
  // Null: group_has_other_members.
  GroupMembersCheck has_other_members;

  // True when members of `file_group` with write permission can only be this user: the group is
  // the user's own and has no other member.
  bool group_write_is_private(gid_t file_group) const;
};

// The effective user and group of this process.
FileOwner current_owner();

}  // namespace hesk::core
