/*
 * Finds the processes that descend from a pid and signals them along with the process group it
 * leads. signal_process_tree takes its snapshot and makes all its refusals before the first signal
 * goes out, then hands group and pids to signal_group_and_pids, which carries on past errors and
 * keeps the first. end_stale_tree builds on it for a process that is not our child: it pins the
 * process with a pidfd, checks its start time, kills the tree and waits on that descriptor.
 */
#include "support/process/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "support/base/result.h"
#include "support/process/detail/pidfd.h"
#include "support/process/detail/tree_signal.h"
#include "support/process/detail/unique_fd.h"
#include "support/process/process_list.h"

namespace support::process {
namespace detail {

int signal_number(TreeSignal how) { return how == TreeSignal::Kill ? SIGKILL : SIGTERM; }

std::vector<int> collect_descendants(int pid, const std::filesystem::path& proc_root) {
  auto snapshot = read_process_list(proc_root);
  // An unreadable process list gives the same empty result as a process without children, so the
  // caller still signals the root and its group.
  if (!snapshot) return {};
  std::multimap<int, int> children_of;
  for (const auto& entry : *snapshot) children_of.emplace(entry.parent_pid, entry.pid);
  std::vector<int> found;
  // Pids whose children are still to be looked up, taken from the back. If 10 started 11 and 12,
  // and 11 started 13, the result is 11, 12, 13; the root itself is left out.
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    int parent = frontier.back();
    frontier.pop_back();
    auto [first, last] = children_of.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // A pid cannot be its own ancestor, but a snapshot taken while pids are reused could
      // say so; never visit one twice.
      if (it->second == pid || std::find(found.begin(), found.end(), it->second) != found.end()) {
        continue;
      }
      found.push_back(it->second);
      frontier.push_back(it->second);
    }
  }
  return found;
}

void send_signal(int target, int signal, std::optional<std::string>& first_error) {
  // A target that has already ended counts as done, since processes may exit between the snapshot
  // and the signal.
  if (::kill(target, signal) == 0 || errno == ESRCH) return;
  if (!first_error) first_error = os_error_text(errno);
}

void signal_group_and_pids(std::optional<int> group, const std::vector<int>& pids, int signal,
                           std::optional<std::string>& first_error) {
  // kill() takes a negative number as a process group. A member that is also in pids may get the
  // signal twice.
  if (group && *group > 0 && *group != ::getpgrp()) send_signal(-*group, signal, first_error);
  const int self = ::getpid();
  for (int pid : pids) {
    if (pid > 0 && pid != self) send_signal(pid, signal, first_error);
  }
}

}  // namespace detail

support::Result<> signal_process_tree(int pid, TreeSignal how) {
  if (pid <= 0) return std::unexpected("invalid process id " + std::to_string(pid));
  if (pid == ::getpid() || pid == ::getpgrp()) {
    return std::unexpected("refusing to signal this process's own tree (pid " + std::to_string(pid) + ")");
  }
  // Descendants first, while their parent links still exist: once the root dies they are
  // re-parented and no longer recognisable.
  std::vector<int> targets{pid};
  auto descendants = detail::collect_descendants(pid);
  if (std::find(descendants.begin(), descendants.end(), ::getpid()) != descendants.end()) {
    return std::unexpected("refusing to signal a process tree that holds this process (pid " + std::to_string(pid) +
                           ")");
  }
  targets.insert(targets.end(), descendants.begin(), descendants.end());
  std::optional<int> group;
  // Only a group that pid leads is signalled whole. If pid 500 sits in group 480, that group may
  // hold unrelated processes, so 500 and its descendants are signalled one by one. A failed
  // getpgid gives -1, which never equals pid.
  if (::getpgid(pid) == pid) group = pid;

  std::optional<std::string> first_error;
  detail::signal_group_and_pids(group, targets, detail::signal_number(how), first_error);
  if (first_error) return std::unexpected(*first_error);
  return {};
}

StaleTree end_stale_tree(int pid, std::uint64_t start_ticks, std::chrono::milliseconds bound) {
  if (pid <= 0 || pid == ::getpid()) return StaleTree::not_running;
  // Opened before the start time is compared: from then on the descriptor names that one
  // process, whatever becomes of the pid.
  detail::UniqueFd pidfd(detail::open_pidfd(pid));
  if (!pidfd.valid()) return errno == ESRCH ? StaleTree::not_running : StaleTree::still_running;
  // An empty optional differs from any number, so a zombie or an unreadable start time also ends
  // here, before any signal.
  if (process_start_ticks(pid) != start_ticks) return StaleTree::not_running;
  if (!signal_process_tree(pid, TreeSignal::Kill)) return StaleTree::still_running;
  // A pidfd becomes readable when its process terminates, which works without being the parent,
  // where waitpid would fail.
  pollfd entry{pidfd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  // Both a time-out (0) and a failed poll (-1) count as still running.
  return ready == 1 ? StaleTree::ended : StaleTree::still_running;
}

}  // namespace support::process
