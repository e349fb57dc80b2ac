#pragma once
// SystemStats over procfs and sysfs. The roots are parameters so tests read fixture trees.

#include <cstdint>
#include <filesystem>

#include "platform/system_stats/system_stats.h"

namespace hesk::platform {

class ProcSystemStats final : public SystemStats {
 public:
  // `page_size` 0 takes the system's.
  explicit ProcSystemStats(std::filesystem::path proc_root = "/proc",
                           std::filesystem::path sys_cpu_root = "/sys/devices/system/cpu", std::uint64_t page_size = 0,
                           int self_pid = 0);

  int current_pid() override { return self_pid_; }
  std::optional<MemoryFigures> memory() override;
  std::optional<CpuTimes> cpu_times() override;
  std::vector<int> process_ids() override;
  std::optional<ProcessFigures> process(int pid) override;
  std::optional<std::size_t> physical_cores() override;
  std::optional<std::string> host_name() override;

 private:
  std::filesystem::path proc_;
  std::filesystem::path cpu_root_;
  std::uint64_t page_size_;
  int self_pid_;
};

}  // namespace hesk::platform
