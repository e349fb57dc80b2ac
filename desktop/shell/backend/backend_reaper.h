#pragma once
// Ends a backend left over from an earlier run before a new one starts: the process named by a
// pid file, and any backend running from this program's own folder (or from a build folder).
// Only processes of the user running this program are ever signalled: a planted pid file or a
// reused pid must not turn this program against someone else's process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/paths/folder_provider.h"
#include "support/base/env.h"
#include "support/process/processes.h"
#include "support/time/clock.h"

namespace hesk::shell {

// How long a backend may take to end after SIGTERM before it is killed, and how often we look.
inline constexpr std::chrono::seconds kBackendReapGrace{1};
inline constexpr std::chrono::milliseconds kBackendReapPoll{100};

// The user a process belongs to; none when it cannot be told (it has ended, say).
using ProcessOwnerLookup = std::function<std::optional<std::uint32_t>(int pid)>;

// The owner of /proc/{pid}.
std::optional<std::uint32_t> process_owner(int pid);
// The real user id of this process.
std::uint32_t current_user_id();

struct ReapServices {
  support::process::Processes& processes;
  support::Clock& clock;
  const core::FolderProvider& folders;
  ProcessOwnerLookup owner_of = process_owner;
  std::uint32_t current_user = current_user_id();
};

// SIGTERM to the process and its group, a look every 100 ms for up to 1 s, then SIGKILL.
// Outcomes of the signals are not looked at.
void kill_backend_pid(int pid, support::process::Processes& processes, support::Clock& clock);

// The whole reaping step; with HESK_EXTERNAL_BACKEND_URL set it only says that it skips. One
// process snapshot serves the pid files and the orphan scan. Never fails.
void reap_stale_backends(const support::Env& env, const ReapServices& services);

}  // namespace hesk::shell
