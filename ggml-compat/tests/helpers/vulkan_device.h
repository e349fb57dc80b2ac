// The Vulkan device the back end's tests run on: the first one listed (Mesa's software device
// here, which the tests' setting lets the back end list). Tests skip without one, and fail in
// runs that require the system parts.
#pragma once

#include "ggml-backend.h"

#include "testing/system_parts/skip.h"

namespace ggml_test {

inline ggml_backend_dev_t first_vulkan_device() {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("Vulkan");
  return reg == nullptr || ggml_backend_reg_dev_count(reg) == 0 ? nullptr : ggml_backend_reg_dev_get(reg, 0);
}

}  // namespace ggml_test

#define SKIP_WITHOUT_VULKAN_DEVICE()                                                                         \
  do {                                                                                                       \
    if (::ggml_test::first_vulkan_device() == nullptr) {                                                     \
      SKIP_WITHOUT_SYSTEM_PART(                                                                              \
          "no Vulkan device (Mesa's software device is listed with TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1)"); \
    }                                                                                                        \
  } while (false)
