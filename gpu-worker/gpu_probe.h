#pragma once
// Whether this machine can run the GPU decoder, and on which GPU: the processor check and the
// Vulkan device probe. The probe goes through a table of the five loader calls it needs, so tests
// can hand it any set of devices; the Linux table comes from libvulkan.so.1, opened at run time.
// A software (CPU-type) device is refused unless the test setting below lets tests decode on it.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <functional>
#include <optional>

#include "gpu-worker/messages.h"
#include "support/base/env.h"

namespace gpu_worker {

struct VulkanCalls {
  std::function<VkResult(const VkInstanceCreateInfo*, VkInstance*)> create_instance;
  std::function<VkResult(VkInstance, std::uint32_t*, VkPhysicalDevice*)> enumerate_physical_devices;
  std::function<void(VkPhysicalDevice, VkPhysicalDeviceProperties*)> get_physical_device_properties;
  std::function<void(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties*)> get_physical_device_memory_properties;
  std::function<void(VkInstance)> destroy_instance;
};

// Whether software devices count as usable: never for users. The tests' setting (below) lets the
// worker take Mesa's software device, which the tensor runtime lists under the same setting.
enum class SoftwareDevices { Refused, AcceptedForTests };

// "1" accepts software devices; anything else, or unset, refuses them. Read once, at start-up.
inline constexpr const char* kSoftwareDeviceSetting = "TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE";
SoftwareDevices software_devices_from(const support::Env& env);

// The best usable device through `calls`: integrated or discrete GPUs of API 1.2 or later only
// (software devices too, ranked as integrated ones, when accepted for tests); a discrete one
// beats an integrated one, then more device-local memory wins, then the first enumerated. Its
// index counts the accepted devices only. Every failure means no device.
std::optional<DeviceInfo> probe_devices(const VulkanCalls& calls, SoftwareDevices software = SoftwareDevices::Refused);

// The probe through the system's Vulkan loader; no device when the library cannot be opened or
// lacks an entry point.
std::optional<DeviceInfo> probe_vulkan_devices(SoftwareDevices software = SoftwareDevices::Refused);
// The same with the loader library named, so a test can name one that does not exist.
std::optional<DeviceInfo> probe_vulkan_devices_with(const char* library_name,
                                                    SoftwareDevices software = SoftwareDevices::Refused);

// The loader library opened at run time, and its five entry points. The library stays mapped for
// the life of the process, and so does the first instance made through it (its destroy call
// keeps that one), so that the loader keeps its drivers loaded.
class VulkanLibrary {
 public:
  // None when the library cannot be opened or lacks one of the entry points.
  static std::optional<VulkanLibrary> open(const char* library_name);
  VulkanLibrary(VulkanLibrary&& other) noexcept;
  VulkanLibrary& operator=(VulkanLibrary&&) = delete;
  ~VulkanLibrary();

  const VulkanCalls& calls() const { return calls_; }

 private:
  VulkanLibrary(void* handle, VulkanCalls calls) : handle_(handle), calls_(std::move(calls)) {}

  void* handle_;
  VulkanCalls calls_;
};

// AVX2 with the operating system's support for its registers; evaluated once.
bool has_avx2();

}  // namespace gpu_worker
