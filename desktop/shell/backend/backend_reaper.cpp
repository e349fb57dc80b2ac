/*
 * Stops leftover backends in two passes over one process snapshot: first those named by the pid
 * files, then those whose executable lies in a folder that marks them as ours. Both passes end in
 * reap_if_ours, which checks the owner and then calls kill_backend_pid to terminate, wait and
 * finally kill. The pids dealt with in the first pass are carried into the second so that they are
 * not signalled twice. The caller is blocked until each stopped process has gone or its grace
 * period is over.
 */
#include "desktop/shell/backend/backend_reaper.h"

#include "desktop/shell/logging/log_targets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "desktop/backend_client/child_process.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

using support::process::ProcessEntry;

bool has_pid(const std::vector<ProcessEntry>& processes, int pid) {
  return std::any_of(processes.begin(), processes.end(), [pid](const ProcessEntry& p) { return p.pid == pid; });
}

// Takes 64 bits because a pid file may hold up to 4294967295, which an int cannot; narrowing it
// first could turn it into some other pid. The result points into the vector, which must outlive
// it.
const ProcessEntry* find_pid(const std::vector<ProcessEntry>& processes, std::int64_t pid) {
  for (const ProcessEntry& entry : processes) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Kills `pid` only when it is ours; says so when it is not.
void reap_if_ours(int pid, const ReapServices& services) {
  std::optional<std::uint32_t> owner = services.owner_of ? services.owner_of(pid) : std::nullopt;
  // An unknown owner is an empty optional, which differs from every user id, so a process whose
  // owner cannot be told is left alone. The owner is looked up now, not taken from the older
  // snapshot.
  if (owner != services.current_user) {
    support::log::info(
        kBackendGuardLog,
        fmt::format("[backend-guard] leaving backend pid={} alone: it does not belong to this user", pid));
    return;
  }
  kill_backend_pid(pid, services.processes, services.clock);
}

// Gives the pid it set out to stop, if any.
std::optional<int> reap_pid_file(const std::filesystem::path& path, const std::vector<ProcessEntry>& snapshot,
                                 const ReapServices& services) {
  std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  std::optional<std::uint32_t> pid = parse_backend_pid(*text);
  if (!pid) return std::nullopt;  // left in place: it names no process we could mean
  const ProcessEntry* entry = find_pid(snapshot, *pid);
  // Either the name or the executable path is enough, since a snapshot entry may carry no path. A
  // pid that now belongs to some other program matches neither and is not signalled.
  bool is_backend =
      entry && (is_backend_process_name(entry->name) || (entry->exe_path && is_backend_exe_path(*entry->exe_path)));
  if (is_backend) {
    support::log::info(kBackendGuardLog,
                       fmt::format("[backend-guard] reaping previous backend from pid file pid={}", *pid));
    reap_if_ours(entry->pid, services);
  } else {
    support::log::info(kBackendGuardLog, fmt::format("[backend-guard] ignoring stale backend pid file pid={}", *pid));
  }
  // The file goes whether its pid was a backend or stale, so the next run does not meet it again.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!is_backend) return std::nullopt;
  // Given back even when the owner check left the process alone, so the scan does not take it up a
  // second time.
  return entry->pid;
}

bool is_orphan(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& own_folder) {
  // Only the very same folder counts: with the program in /opt/app, /opt/app/hesk-backend matches
  // and /opt/app/bin/hesk-backend does not.
  if (own_folder && exe.has_parent_path() && exe.parent_path() == *own_folder) return true;
  const std::string& text = exe.native();
  return text.find("/target/debug/") != std::string::npos || text.find("/target/release/") != std::string::npos;
}

// The kernel keeps a process's short name to this many bytes.
constexpr std::size_t kShortNameBytes = 15;

// A backend whose parent is a running copy of this program is that program's backend, not one
// left over: a second copy starting beside it must not pull it from under the first.
const ProcessEntry* running_program_of(const ProcessEntry& backend, const std::vector<ProcessEntry>& snapshot,
                                       const std::string& own_name) {
  // A process whose parent has ended is usually handed to pid 1, so such a backend has no program
  // left running it.
  if (own_name.empty() || backend.parent_pid <= 1) return nullptr;
  const ProcessEntry* parent = find_pid(snapshot, backend.parent_pid);
  if (!parent) return nullptr;
  if (parent->exe_path && parent->exe_path->filename() == own_name) return parent;
  // Falls back to the short name when the path is absent or differs. A program file named
  // "abcdefghijklmnopqr" is compared as "abcdefghijklmno"; names of up to 15 bytes are compared
  // whole.
  return parent->name == own_name.substr(0, kShortNameBytes) ? parent : nullptr;
}

}  // namespace

std::optional<std::uint32_t> process_owner(int pid) {
  struct stat info {};
  std::string path = "/proc/" + std::to_string(pid);
  // The owner of a process's /proc folder is normally its effective user; the call fails once the
  // process has ended.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_uid);
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

void kill_backend_pid(int pid, support::process::Processes& processes, support::Clock& clock) {
  (void)processes.signal_tree(pid, support::process::TreeSignal::Terminate);
  const support::SteadyTime deadline = clock.now() + kBackendReapGrace;
  while (clock.now() < deadline) {
    auto snapshot = processes.snapshot();
    // A failed snapshot does not count as the process being gone; the wait goes on and may end in
    // the kill.
    if (snapshot && !has_pid(*snapshot, pid)) return;
    // Capped at the deadline so the last sleep cannot overrun it. With instant snapshots the looks
    // fall at 0, 100 and so on up to 900 ms, and the kill comes at 1000 ms.
    clock.sleep_until(std::min(clock.now() + kBackendReapPoll, deadline));
  }
  (void)processes.signal_tree(pid, support::process::TreeSignal::Kill);
}

void reap_stale_backends(const support::Env& env, const ReapServices& services) {
  if (backend_client::external_backend_url(env)) {
    support::log::info(kBackendGuardLog, "[main] HESK_EXTERNAL_BACKEND_URL set — skipping backend reap");
    return;
  }
  auto listed = services.processes.snapshot();
  if (!listed) {
    // Without a list no pid can be confirmed as a backend; the pid files are still consumed.
    support::log::info(kBackendGuardLog, fmt::format("[backend-guard] process list unavailable: {}", listed.error()));
  }
  // With an empty list each readable pid counts as stale, so its file is removed without a signal,
  // and the scan below has nothing to visit.
  const std::vector<ProcessEntry> snapshot = listed ? std::move(*listed) : std::vector<ProcessEntry>{};

  // A process stopped through its pid file is not signalled again by the scan: its pid may
  // already belong to another process.
  std::vector<int> handled;
  for (const std::filesystem::path& path : backend_pid_paths(services.folders)) {
    if (auto pid = reap_pid_file(path, snapshot, services)) handled.push_back(*pid);
  }

  // If the program's own path cannot be told, both stay empty: only build folders then mark an
  // orphan, and no parent is recognised as a running copy.
  std::optional<std::filesystem::path> own_folder;
  std::string own_name;
  if (auto exe = services.processes.current_exe(); exe && exe->has_parent_path()) {
    own_folder = exe->parent_path();
    own_name = exe->filename().string();
  }
  for (const ProcessEntry& entry : snapshot) {
    // The scan has no pid file to vouch for a process, so a matching name is not enough here and
    // the executable path must be known.
    if (!entry.exe_path || !is_backend_exe_path(*entry.exe_path)) continue;
    if (!is_orphan(*entry.exe_path, own_folder)) continue;
    if (std::find(handled.begin(), handled.end(), entry.pid) != handled.end()) continue;
    if (const ProcessEntry* program = running_program_of(entry, snapshot, own_name)) {
      support::log::info(
          kBackendGuardLog,
          fmt::format("[backend-guard] leaving backend pid={} alone: program pid={} runs it", entry.pid, program->pid));
      continue;
    }
    support::log::info(kBackendGuardLog, fmt::format("[backend-guard] reaping orphan backend pid={} exe={}", entry.pid,
                                                     entry.exe_path->string()));
    reap_if_ours(entry.pid, services);
  }
}

}  // namespace hesk::shell
