#pragma once
// Helpers of the tree signal shared by signal_process_tree and Child.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process/process_tree.h"

namespace support::process::detail {

int signal_number(TreeSignal how);

// The pids whose parent chain (as /proc shows it now) leads to `pid`, `pid` itself excluded.
std::vector<int> collect_descendants(int pid, const std::filesystem::path& proc_root = "/proc");

// kill(target, signal); "no such process" counts as success. The first other failure is kept
// in `first_error`.
void send_signal(int target, int signal, std::optional<std::string>& first_error);

// Signals the group `group` (when it is not our own) and each of `pids` (never ourselves).
void signal_group_and_pids(std::optional<int> group, const std::vector<int>& pids, int signal,
                           std::optional<std::string>& first_error);

}  // namespace support::process::detail
