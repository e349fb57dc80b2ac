#pragma once
// The first Vulkan device for the device benchmarks, and the label every figure of theirs carries:
// the device's name, the software device's thread setting and the threads it actually started, and
// the cores the process may run on out of the machine's (the software device's speed follows the
// threads it runs and the cores they get).

#include "ggml-backend.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

inline ggml_backend_dev_t first_vulkan_device() {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("Vulkan");
  return reg == nullptr || ggml_backend_reg_dev_count(reg) == 0 ? nullptr : ggml_backend_reg_dev_get(reg, 0);
}

// A back end on the first Vulkan device; none, with the row marked skipped and why, when there is no
// device.
inline ggml_backend_t vulkan_backend_or_skip(benchmark::State& state) {
  ggml_backend_dev_t device = first_vulkan_device();
  if (device == nullptr) {
    state.SkipWithError("no Vulkan device (TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1 lists the software one)");
    return nullptr;
  }
  return ggml_backend_dev_init(device, nullptr);
}

// Threads of this process the software device started: it names one "llvmpipe-<n>" for each of the
// threads it runs (LP_NUM_THREADS, or by default one per core the process may use), so the count
// says what a figure ran with even where the setting was left unset. 0 for a hardware GPU.
inline int software_device_threads() {
  int threads = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("llvmpipe-", 0) == 0) {
      ++threads;
    }
  }
  return threads;
}

// Call after the device has run something (it starts its threads when its first back end does).
inline std::string vulkan_device_label(ggml_backend_dev_t device) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int n_cores = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const char* setting = std::getenv("LP_NUM_THREADS");
  std::string label = std::string(ggml_backend_dev_description(device)) +
                      ", LP_NUM_THREADS=" + (setting != nullptr ? setting : "unset");
  if (const int threads = software_device_threads(); threads > 0) {
    label += ", " + std::to_string(threads) + " device threads";
  }
  return label + ", " + std::to_string(n_cores) + " of " + std::to_string(online) + " cores";
}

}  // namespace bench
