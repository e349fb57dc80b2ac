#pragma once
// Opening a file of the user's alone for appending: logs, breadcrumbs and queues that hold what
// the user dictated or what went wrong.

#include <filesystem>

namespace support {

// Opens `path` write-only for appending (close-on-exec), creating it as 0600 and narrowing an
// older file to 0600. A symbolic link in its place is never followed, so a link planted there
// cannot send the lines, or the narrowed rights, to another file: the link is removed and a
// fresh file made. Returns the descriptor, or -1 with errno set, as open(2) does.
int open_private_append(const std::filesystem::path& path);

}  // namespace support
