#pragma once
// Whether the TCP listener on a port belongs to a given process. The port is free for anyone
// between the moment we pick it and the moment our child binds it, and the health check carries
// no identity, so a start is trusted only once the listener is known to be the child's.

#include <expected>
#include <filesystem>
#include <string>

#include "support/base/result.h"

namespace hesk::backend_client::detail {

// Succeeds when there is a listening TCP socket on `port` (IPv4 or IPv6, any local address) and
// every such socket is held by `pid` or one of its descendants. Reads `proc_root` (/proc).
support::Result<> verify_listener_owner(int pid, int port, const std::filesystem::path& proc_root = "/proc");

}  // namespace hesk::backend_client::detail
