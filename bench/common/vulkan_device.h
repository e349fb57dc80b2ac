#pragma once
// The first Vulkan device for the device benchmarks, and the label every figure of theirs carries:
// the device's name, the software device's thread setting and the cores the process may run on
// (the software device's speed follows both).

#include "ggml-backend.h"

#include <sched.h>

#include <cstdlib>
#include <string>

namespace bench {

inline ggml_backend_dev_t first_vulkan_device() {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("Vulkan");
  return reg == nullptr || ggml_backend_reg_dev_count(reg) == 0 ? nullptr : ggml_backend_reg_dev_get(reg, 0);
}

inline std::string vulkan_device_label(ggml_backend_dev_t device) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int n_cores = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  const char* threads = std::getenv("LP_NUM_THREADS");
  return std::string(ggml_backend_dev_description(device)) +
         ", LP_NUM_THREADS=" + (threads != nullptr ? threads : "unset") + ", " + std::to_string(n_cores) + " cores";
}

}  // namespace bench
