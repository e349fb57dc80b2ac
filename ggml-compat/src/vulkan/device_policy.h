// Which Vulkan devices the back end lists. Like the GPU probe, it takes integrated and discrete
// GPUs of API 1.2 or later, counted in enumeration order; they also need 16-bit storage, which
// every shader reading half-precision data uses. A software (CPU-type) device is listed only
// when the test setting asks for it: tests reach Mesa's software device that way, users never.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <cstring>

namespace ggml_compat::vulkan {

// "1" lists software devices too. Read once, when the device list is built.
constexpr const char* kSoftwareDeviceSetting = "TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE";

inline bool software_devices_allowed(const char* setting_value) {
  return setting_value != nullptr && std::strcmp(setting_value, "1") == 0;
}

enum class DeviceKind { Skipped, Discrete, Integrated, Software };

inline DeviceKind classify_device(VkPhysicalDeviceType type, uint32_t api_version, bool storage_16bit,
                                  bool allow_software) {
  if (api_version < VK_MAKE_API_VERSION(0, 1, 2, 0) || !storage_16bit) {
    return DeviceKind::Skipped;
  }
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceKind::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceKind::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return allow_software ? DeviceKind::Software : DeviceKind::Skipped;
    default: return DeviceKind::Skipped;
  }
}

}  // namespace ggml_compat::vulkan
