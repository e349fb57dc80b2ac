// The Vulkan loader, opened by name at run time (the same way the GPU probe opens it), and the
// table of entry points the back end calls. Nothing links libvulkan: a machine without the loader
// simply has no Vulkan devices.
#pragma once

#include <vulkan/vulkan_core.h>

namespace ggml_compat::vulkan {

// Entry points resolved through vkGetInstanceProcAddr once the instance exists.
#define GGML_VK_INSTANCE_FUNCTIONS(X)         \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceProperties2)           \
  X(vkGetPhysicalDeviceFeatures2)             \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkCreateDevice)                           \
  X(vkGetDeviceProcAddr)

// Entry points resolved per logical device.
#define GGML_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                \
  X(vkGetDeviceQueue)               \
  X(vkDeviceWaitIdle)               \
  X(vkCreateBuffer)                 \
  X(vkDestroyBuffer)                \
  X(vkGetBufferMemoryRequirements)  \
  X(vkAllocateMemory)               \
  X(vkFreeMemory)                   \
  X(vkBindBufferMemory)             \
  X(vkMapMemory)                    \
  X(vkUnmapMemory)                  \
  X(vkCreateCommandPool)            \
  X(vkDestroyCommandPool)           \
  X(vkAllocateCommandBuffers)       \
  X(vkResetCommandBuffer)           \
  X(vkBeginCommandBuffer)           \
  X(vkEndCommandBuffer)             \
  X(vkCmdCopyBuffer)                \
  X(vkCmdFillBuffer)                \
  X(vkCmdPipelineBarrier)           \
  X(vkCmdBindPipeline)              \
  X(vkCmdBindDescriptorSets)        \
  X(vkCmdPushConstants)             \
  X(vkCmdDispatch)                  \
  X(vkQueueSubmit)                  \
  X(vkCreateFence)                  \
  X(vkDestroyFence)                 \
  X(vkWaitForFences)                \
  X(vkGetFenceStatus)               \
  X(vkResetFences)                  \
  X(vkCreateShaderModule)           \
  X(vkDestroyShaderModule)          \
  X(vkCreateDescriptorSetLayout)    \
  X(vkDestroyDescriptorSetLayout)   \
  X(vkCreatePipelineLayout)         \
  X(vkDestroyPipelineLayout)        \
  X(vkCreateComputePipelines)       \
  X(vkDestroyPipeline)              \
  X(vkCreateDescriptorPool)         \
  X(vkDestroyDescriptorPool)        \
  X(vkResetDescriptorPool)          \
  X(vkAllocateDescriptorSets)       \
  X(vkUpdateDescriptorSets)

#define GGML_VK_DECLARE(name) PFN_##name name = nullptr;

struct InstanceApi {
  VkInstance instance = VK_NULL_HANDLE;
  GGML_VK_INSTANCE_FUNCTIONS(GGML_VK_DECLARE)
};

struct DeviceApi {
  GGML_VK_DEVICE_FUNCTIONS(GGML_VK_DECLARE)
};

#undef GGML_VK_DECLARE

// The process-wide instance over the system loader ("libvulkan.so.1"), created on first use and
// kept for the life of the process; NULL when the loader is missing, lacks an entry point or
// refuses the instance.
const InstanceApi* instance_api();

// The device's entry points; false when one cannot be resolved.
bool load_device_api(const InstanceApi& instance, VkDevice device, DeviceApi& out);

}  // namespace ggml_compat::vulkan
