#pragma once
// The process's peak resident size, as Linux keeps it in /proc/self/status.

#include <fstream>
#include <limits>
#include <string>

namespace bench {

// The peak resident size restarts from the current size (Linux: 5 into clear_refs).
inline void restart_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size in MiB since the start or the last restart (VmHWM), or 0 when unknown.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace bench
