// Waiting for a submission: one long run of device work is not a hung device. The wait goes in
// slices; when a slice ends with the fence unsignalled, the device is asked for the fence's status
// and the wait goes on as long as it answers. Only a lost device (or another error) ends it.
#pragma once

#include "ggml-compat/src/vulkan/vk_api.h"

#include <cstdint>
#include <functional>

namespace ggml_compat::vulkan {

// How long one vkWaitForFences call blocks before the device is asked whether it still answers.
inline constexpr uint64_t kFenceSliceNs = uint64_t{2} * 1000 * 1000 * 1000;

// VK_SUCCESS once the fence is signalled; otherwise the error that ended the wait (never
// VK_TIMEOUT or VK_NOT_READY). `wait` waits up to the given nanoseconds (vkWaitForFences);
// `status` is vkGetFenceStatus. `between_slices`, when given, runs after every slice that ends
// with the work still running (where the caller asks whether to stop after this submission: the
// work already on the device cannot be taken back, so the wait itself always goes on).
inline VkResult wait_for_fence(const std::function<VkResult(uint64_t)>& wait, const std::function<VkResult()>& status,
                               uint64_t slice_ns, const std::function<void()>& between_slices = {}) {
  for (;;) {
    VkResult result = wait(slice_ns);
    if (result == VK_TIMEOUT) {
      result = status();
      if (result == VK_NOT_READY) {
        if (between_slices) {
          between_slices();
        }
        continue;  // still working
      }
    }
    return result;
  }
}

}  // namespace ggml_compat::vulkan
