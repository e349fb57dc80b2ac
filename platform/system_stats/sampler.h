#pragma once
// Keeps the figures of a SystemStats source between refreshes, so processor usage is measured
// over the time since the previous refresh. Not thread-safe: its owner guards it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/system_stats/system_stats.h"

namespace hesk::platform {

struct ProcessUsage {
  int pid = 0;
  std::string name;
  float cpu_percent = 0;  // of one CPU, so a busy two-thread process may show 200
  std::uint64_t memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
};

class SystemSampler {
 public:
  explicit SystemSampler(std::unique_ptr<SystemStats> source);

  SystemStats& source() { return *source_; }

  // Memory and swap; figures the system does not give stay as they were (zero at first).
  void refresh_memory();
  // Machine usage since the previous refresh; the first reads 0.
  void refresh_cpu();
  // Only the given processes, or every running one. Entries that can no longer be read are
  // dropped; a full refresh also drops every process the system no longer lists.
  void refresh_processes(std::optional<std::span<const int>> only);

  const MemoryFigures& memory() const { return memory_; }
  float cpu_percent() const { return cpu_percent_; }
  const ProcessUsage* process(int pid) const;
  const std::map<int, ProcessUsage>& processes() const { return table_; }

 private:
  // A process's ticks and the machine's at its last refresh: a process refreshed less often than
  // others still measures over its own interval.
  struct Baseline {
    std::uint64_t process_ticks = 0;
    std::uint64_t machine_ticks = 0;
  };
  void refresh_one(int pid, const std::optional<CpuTimes>& machine);

  std::unique_ptr<SystemStats> source_;
  MemoryFigures memory_;
  float cpu_percent_ = 0;
  std::optional<CpuTimes> last_cpu_;  // of the previous machine refresh
  std::map<int, ProcessUsage> table_;
  std::map<int, Baseline> baselines_;
};

}  // namespace hesk::platform
