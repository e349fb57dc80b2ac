/*
 * Brings one physical device into use in two stages: the constructor only queries its properties,
 * limits and memory heaps, and the first ready() creates the queue, command pool, command buffer,
 * fence and pipelines. Submissions share that one command buffer and fence, so begin_locked, the
 * recording and finish_locked run in that order under mutex_. Device memory and staging both come
 * from allocate, and release also clears up a half-built allocation. Errors of set-up and
 * submission go through check, which logs them and marks the device lost when the driver says so;
 * once lost_ is set, ready and begin_locked refuse work.
 */
#include "ggml-compat/src/vulkan/vk_context.h"

#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/vulkan/fence_wait.h"
#include "ggml-compat/src/vulkan/vk_pipelines.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ggml_compat::vulkan {
namespace {

// Gives the index of the first memory type that the allowed mask permits and that has all the
// wanted flags, or -1. With allowed 0b0110 type 0 is passed over and types 1 and 2 are tried in
// order; wanted 0 accepts the first permitted type.
int memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed, VkMemoryPropertyFlags wanted) {
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

Context::Context(const InstanceApi& instance, VkPhysicalDevice physical) : instance_(instance), physical_(physical) {
  VkPhysicalDeviceSubgroupProperties subgroup{};
  subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
  VkPhysicalDeviceMaintenance3Properties maintenance{};
  maintenance.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  // The structures form a chain, properties to maintenance to subgroup, so the single query below
  // fills all three.
  maintenance.pNext = &subgroup;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &maintenance;
  instance_.vkGetPhysicalDeviceProperties2(physical_, &properties);
  properties_ = properties.properties;
  broadcast_on_.store(properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU);
  max_allocation_ = static_cast<size_t>(maintenance.maxMemoryAllocationSize);
  // The subgroup shaders need arithmetic in compute shaders, and subgroups no wider than their
  // 64-invocation workgroups (so that every subgroup is full).
  constexpr VkSubgroupFeatureFlags kNeeded = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  // The last test accepts powers of two only: for 32, 32 & 31 is 0, while for 48, 48 & 47 is 32
  // and the size is refused. When a condition fails subgroup_size_ keeps its 0, which
  // subgroup_reductions() reports as not offered.
  if ((subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
      (subgroup.supportedOperations & kNeeded) == kNeeded && subgroup.subgroupSize >= 4 &&
      subgroup.subgroupSize <= 64 && (subgroup.subgroupSize & (subgroup.subgroupSize - 1)) == 0) {
    subgroup_size_ = subgroup.subgroupSize;
  }
  instance_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
  const uint32_t heaps = std::min<uint32_t>(memory_.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
  for (uint32_t i = 0; i < heaps; ++i) {
    if ((memory_.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
      const size_t size = static_cast<size_t>(memory_.memoryHeaps[i].size);
      // The sum over the device-local heaps stops at the largest size_t instead of wrapping round
      // to a small total.
      device_local_bytes_ = size > std::numeric_limits<size_t>::max() - device_local_bytes_
                                ? std::numeric_limits<size_t>::max()
                                : device_local_bytes_ + size;
    }
  }
}

// Without a logical device there is nothing to destroy, and the function table may not be loaded.
// Otherwise the queue must be idle before its objects go, and the device goes last because every
// other call here needs it.
Context::~Context() {
  if (device_ == VK_NULL_HANDLE) {
    return;
  }
  api_.vkDeviceWaitIdle(device_);
  // Done by hand because members are destroyed only after this body, when the device that
  // ~Pipelines uses would be gone.
  pipelines_.reset();
  release(staging_);
  api_.vkDestroyFence(device_, fence_, nullptr);
  // Destroying the pool also frees the command buffer allocated from it.
  api_.vkDestroyCommandPool(device_, command_pool_, nullptr);
  api_.vkDestroyDevice(device_, nullptr);
}

bool Context::check(VkResult result, const char* what) {
  if (result == VK_SUCCESS) {
    return true;
  }
  if (result == VK_ERROR_DEVICE_LOST) {
    mark_lost();
  }
  log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: %s failed on %s (VkResult %d)\n", what, properties_.deviceName,
              static_cast<int>(result));
  return false;
}

void Context::mark_lost() {
  // The exchange lets only the call that changes the state write the message, even when several
  // threads see the loss together.
  if (!lost_.exchange(true)) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: device %s is lost; its work fails from now on\n",
                properties_.deviceName);
  }
}

bool Context::ready() {
  // Tested before the lock, since run() holds the mutex for its whole wait and a lost device can
  // be refused at once.
  if (lost_.load()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!tried_) {
    // Set before the attempt, so that a failed start is not repeated, and logged again, at each
    // call.
    tried_ = true;
    if (!create_device_locked()) {
      log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot start device %s\n", properties_.deviceName);
    }
  }
  return device_ != VK_NULL_HANDLE && !lost_.load();
}

// Called with mutex_ held. Takes the first queue family that can compute, then builds each object
// from the ones before it.
bool Context::create_device_locked() {
  uint32_t count = 0;
  instance_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  instance_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
  bool found = false;
  for (uint32_t i = 0; i < count && !found; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && families[i].queueCount > 0) {
      queue_family_ = i;
      found = true;
    }
  }
  if (!found) {
    return false;
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = queue_family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkPhysicalDevice16BitStorageFeatures storage16{};
  storage16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
  // Vulkan refuses to create a device with a feature it lacks; the registry therefore hands the
  // result of has_16bit_storage to classify_device before it makes a context.
  storage16.storageBuffer16BitAccess = VK_TRUE;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &storage16;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  VkDevice device = VK_NULL_HANDLE;
  if (!check(instance_.vkCreateDevice(physical_, &info, nullptr, &device), "vkCreateDevice")) {
    return false;
  }
  if (!load_device_api(instance_, device, api_)) {
    // The table may be only partly filled here, so the destroy function is looked up directly.
    // device_ is still null, so the destructor would not free this device.
    auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(instance_.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
    if (destroy != nullptr) {
      destroy(device, nullptr);
    }
    return false;
  }
  // From here on the destructor cleans up. Handles not yet created stay null, which the Vulkan
  // destroy functions accept.
  device_ = device;
  api_.vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets begin_locked reset the one command buffer on its own, without resetting the pool.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = queue_family_;
  if (!check(api_.vkCreateCommandPool(device_, &pool, nullptr, &command_pool_), "vkCreateCommandPool")) {
    return false;
  }
  VkCommandBufferAllocateInfo buffers{};
  buffers.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffers.commandPool = command_pool_;
  buffers.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffers.commandBufferCount = 1;
  if (!check(api_.vkAllocateCommandBuffers(device_, &buffers, &command_buffer_), "vkAllocateCommandBuffers")) {
    return false;
  }
  VkFenceCreateInfo fence{};
  // No signalled flag is given: the fence starts unsignalled, as a submission requires and as
  // finish_locked leaves it after a successful wait.
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (!check(api_.vkCreateFence(device_, &fence, nullptr, &fence_), "vkCreateFence")) {
    return false;
  }
  // The constructor of Pipelines calls api() and device(), so both must be set by now.
  pipelines_ = std::make_unique<Pipelines>(*this);
  if (!pipelines_->ready()) {
    return false;
  }
  return true;
}

// Makes a buffer, finds a memory type it can live in, binds the two and maps the memory if the
// host needs it. out is written only on success; a max_allocation_ of 0 sets no limit.
bool Context::allocate(size_t size, VkBufferUsageFlags usage, bool host_visible, Allocation& out) {
  if (size == 0 || (max_allocation_ > 0 && size > max_allocation_)) {
    return false;
  }
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  Allocation a;
  a.size = size;
  if (api_.vkCreateBuffer(device_, &info, nullptr, &a.buffer) != VK_SUCCESS) {
    return false;
  }
  VkMemoryRequirements needs{};
  api_.vkGetBufferMemoryRequirements(device_, a.buffer, &needs);
  int type = -1;
  if (host_visible) {
    // Cached memory is preferred because host reads from uncached memory are slow. Coherent memory
    // is required in both attempts, so that mapped data needs no explicit flush or invalidate.
    type = memory_type(memory_, needs.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                           VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (type < 0) {
      type = memory_type(memory_, needs.memoryTypeBits,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
  } else {
    type = memory_type(memory_, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Any permitted type will do when none is device-local.
    if (type < 0) {
      type = memory_type(memory_, needs.memoryTypeBits, 0);
    }
  }
  VkMemoryAllocateInfo memory{};
  memory.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  memory.allocationSize = needs.size;
  memory.memoryTypeIndex = static_cast<uint32_t>(type);
  // The type is tested first, so the index made from -1 never reaches the driver. If a later step
  // fails, release frees whatever the earlier ones made.
  if (type < 0 || api_.vkAllocateMemory(device_, &memory, nullptr, &a.memory) != VK_SUCCESS ||
      api_.vkBindBufferMemory(device_, a.buffer, a.memory, 0) != VK_SUCCESS ||
      (host_visible && api_.vkMapMemory(device_, a.memory, 0, VK_WHOLE_SIZE, 0, &a.mapped) != VK_SUCCESS)) {
    release(a);
    return false;
  }
  out = a;
  return true;
}

bool Context::allocate_device(size_t size, Allocation& out) {
  // The first tensor allocation may thus be what creates the logical device.
  if (!ready()) {
    return false;
  }
  return allocate(
      size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      false, out);
}

// Each handle is tested, so a partly built or empty allocation is accepted, and the final reset
// makes a second release do nothing.
void Context::release(Allocation& allocation) {
  if (allocation.mapped != nullptr) {
    api_.vkUnmapMemory(device_, allocation.memory);
  }
  if (allocation.buffer != VK_NULL_HANDLE) {
    api_.vkDestroyBuffer(device_, allocation.buffer, nullptr);
  }
  if (allocation.memory != VK_NULL_HANDLE) {
    api_.vkFreeMemory(device_, allocation.memory, nullptr);
  }
  allocation = Allocation{};
}

// Called with mutex_ held. The buffer only grows: after a request for 400 bytes, one for 100 keeps
// the 400. Old contents are not carried over, and after a failed growth the size is 0, so the next
// call allocates afresh.
bool Context::ensure_staging_locked(size_t size) {
  if (staging_.size >= size) {
    return true;
  }
  release(staging_);
  return allocate(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, staging_);
}

// Resetting the command buffer requires that the device no longer uses it. That holds because
// finish_locked waits under the same lock, and a failed wait marks the device lost, which is
// refused here.
bool Context::begin_locked() {
  if (lost_.load() || device_ == VK_NULL_HANDLE) {
    return false;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return check(api_.vkResetCommandBuffer(command_buffer_, 0), "vkResetCommandBuffer") &&
         check(api_.vkBeginCommandBuffer(command_buffer_, &begin), "vkBeginCommandBuffer");
}

bool Context::finish_locked(bool recorded, bool graph, const std::function<void()>& between_slices) {
  // The buffer is ended even when recording failed, and only then is recorded looked at, so
  // nothing half recorded is submitted.
  if (!check(api_.vkEndCommandBuffer(command_buffer_), "vkEndCommandBuffer") || !recorded) {
    return false;
  }
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  if (!check(api_.vkQueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit")) {
    return false;
  }
  VkResult waited =
      wait_for_fence([this](uint64_t ns) { return api_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, ns); },
                     [this] { return api_.vkGetFenceStatus(device_, fence_); }, fence_slice_ns_.load(), between_slices);
  if (waited == VK_SUCCESS) {
    // Reset as soon as it is signalled, so that no later submission ever starts with a fence
    // that is signalled already (its wait would return while the work still runs).
    if (!check(api_.vkResetFences(device_, 1, &fence_), "vkResetFences")) {
      return false;
    }
    // graph is tested first, so a transfer leaves the test flag set for the next graph; the
    // exchange makes it act once.
    if (graph && lose_next_wait_.exchange(false)) {
      waited = VK_ERROR_DEVICE_LOST;
    }
  }
  if (waited != VK_SUCCESS) {
    // Whether the work still runs is unknown after a failed wait: nothing more goes to the device.
    mark_lost();
  }
  // check alone marks the device lost only for VK_ERROR_DEVICE_LOST; the call above covers every
  // other failed result, and this one logs it.
  return check(waited, "vkWaitForFences");
}

}  // namespace ggml_compat::vulkan
