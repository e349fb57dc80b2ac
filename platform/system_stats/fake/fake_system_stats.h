#pragma once
// A SystemStats whose figures the test sets; a missing figure reads as the system not giving it.

#include <map>

#include "platform/system_stats/system_stats.h"

namespace hesk::platform {

struct FakeSystemStats final : SystemStats {
  int pid = 1000;
  std::optional<MemoryFigures> memory_figures;
  std::optional<CpuTimes> cpu;
  std::map<int, ProcessFigures> running;  // the process table, by pid
  std::optional<std::size_t> cores;
  std::optional<std::string> name;
  int full_listings = 0;  // how often the whole table was asked for

  int current_pid() override { return pid; }
  std::optional<MemoryFigures> memory() override { return memory_figures; }
  std::optional<CpuTimes> cpu_times() override { return cpu; }
  std::vector<int> process_ids() override;
  std::optional<ProcessFigures> process(int id) override;
  std::optional<std::size_t> physical_cores() override { return cores; }
  std::optional<std::string> host_name() override { return name; }
};

}  // namespace hesk::platform
