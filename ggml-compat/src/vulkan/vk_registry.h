// The Vulkan registry: its devices are found once, on first use, through the loader opened at
// run time; without a loader or a usable device it is an empty registry. The global registry
// lists it before the CPU.
#pragma once

#include "ggml-backend.h"

#include <stdint.h>

namespace ggml_compat::vulkan {

ggml_backend_reg_t vulkan_registry();

}  // namespace ggml_compat::vulkan

extern "C" {
// Test hook: puts a Vulkan device in the state a lost device leaves it in (or back), so the
// failure paths can be reached without a driver that loses devices on demand.
GGML_API void ggml_compat_vulkan_set_device_lost(ggml_backend_dev_t device, bool lost);
// Test hooks: the slice one fence wait blocks for before the device is asked whether it still
// answers (1 ns makes nearly every wait run out on a real device), and a device loss reported by
// the wait of the next graph submission (not a transfer), once its work is done, as a driver that
// lost the device reports it.
GGML_API void ggml_compat_vulkan_set_fence_slice(ggml_backend_dev_t device, uint64_t nanoseconds);
GGML_API void ggml_compat_vulkan_lose_at_next_wait(ggml_backend_dev_t device);
// Test hook: whether the shaders that reduce through subgroup arithmetic run where the device has
// it (the default), or the ones that reduce through shared memory; gives whether the device has it.
GGML_API bool ggml_compat_vulkan_use_subgroups(ggml_backend_dev_t device, bool use);
// Test hook: whether products of many columns may take the broadcast form (only a device that
// runs on the CPU takes it); gives whether the device takes it when allowed.
GGML_API bool ggml_compat_vulkan_use_broadcast(ggml_backend_dev_t device, bool use);
}
