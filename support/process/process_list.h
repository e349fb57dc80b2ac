#pragma once
// A snapshot of the running processes, read from /proc.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace support::process {

struct ProcessEntry {
  int pid = 0;
  int parent_pid = 0;  // 0 when unknown
  // The kernel's short name (/proc/N/comm): the executable's file name cut to 15 bytes.
  std::string name;
  // Where the executable lives; none when it cannot be read (another user's process, a kernel
  // thread). A file replaced or removed since the start reads with " (deleted)" at the end.
  std::optional<std::filesystem::path> exe_path;

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Every process whose /proc folder can be read, in ascending pid order. Processes that end while
// the snapshot is taken are left out. Fails only when `proc_root` itself cannot be listed.
support::Result<std::vector<ProcessEntry>> read_process_list(const std::filesystem::path& proc_root = "/proc");

// When the running process `pid` started, in clock ticks since boot (/proc/N/stat); with the pid
// it names one process for good, since a pid may be reused once that process has ended. None
// when no such process runs (an ended one not yet reaped included) or /proc cannot say.
std::optional<std::uint64_t> process_start_ticks(int pid, const std::filesystem::path& proc_root = "/proc");

// The entries whose name is exactly `name`.
std::vector<ProcessEntry> find_by_name(const std::vector<ProcessEntry>& processes, std::string_view name);

}  // namespace support::process
