#pragma once
// Raw process and machine figures as the system reports them at one moment. Usage over time is
// the sampler's work (sampler.h); a source only reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hesk::platform {

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};

// Processor time of the whole machine since boot, in clock ticks, summed over every CPU.
struct CpuTimes {
  std::uint64_t busy_ticks = 0;
  std::uint64_t total_ticks = 0;
  std::size_t logical_cpus = 0;
};

struct ProcessFigures {
  int pid = 0;
  std::string name;             // valid UTF-8
  std::uint64_t cpu_ticks = 0;  // user plus system time since the process began
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
};

class SystemStats {
 public:
  virtual ~SystemStats() = default;
  virtual int current_pid() = 0;
  // Each read gives none when the system does not answer it.
  virtual std::optional<MemoryFigures> memory() = 0;
  virtual std::optional<CpuTimes> cpu_times() = 0;
  // The ids of every running process; empty when the table cannot be read.
  virtual std::vector<int> process_ids() = 0;
  // None when the process has ended or cannot be read.
  virtual std::optional<ProcessFigures> process(int pid) = 0;
  // Distinct physical cores; none when the topology cannot be read.
  virtual std::optional<std::size_t> physical_cores() = 0;
  // The machine's network name as the kernel holds it; none when it cannot be read or is empty.
  virtual std::optional<std::string> host_name() = 0;
};

}  // namespace hesk::platform
