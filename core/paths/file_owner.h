#pragma once
// The user whose files the program trusts (besides root's), with that user's own group, whose
// write permission is harmless where each user has a private group.

#include <sys/types.h>

namespace hesk::core {

struct FileOwner {
  uid_t user = 0;
  gid_t group = 0;
};

// The effective user and group of this process.
FileOwner current_owner();

}  // namespace hesk::core
