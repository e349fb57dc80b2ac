// One Vulkan physical device and, once something needs it, its logical device: the compute
// queue, memory allocation, host-visible staging for transfers, one-shot submissions and the
// pipelines. Every call is safe from several threads (the queue and the staging buffer are
// guarded by one mutex). A lost device stays lost: every later call fails instead of aborting.
#pragma once

#include "ggml-compat/src/vulkan/fence_wait.h"
#include "ggml-compat/src/vulkan/vk_api.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ggml_compat::vulkan {

class Pipelines;

// A buffer with its own memory.
struct Allocation {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  size_t size = 0;
  void* mapped = nullptr;  // host-visible allocations only
};

class Context {
 public:
  Context(const InstanceApi& instance, VkPhysicalDevice physical);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const VkPhysicalDeviceProperties& properties() const { return properties_; }
  size_t device_local_bytes() const { return device_local_bytes_; }
  // The largest single buffer and the largest range one shader binding may cover.
  size_t max_allocation() const { return max_allocation_; }
  size_t max_binding_range() const { return properties_.limits.maxStorageBufferRange; }
  size_t binding_alignment() const { return properties_.limits.minStorageBufferOffsetAlignment; }
  // The subgroup size when the device offers the subgroup arithmetic the reductions use (and they
  // are not switched off); 0 otherwise, and the shaders that reduce through shared memory run.
  uint32_t subgroup_reductions() const { return subgroups_on_.load() ? subgroup_size_ : 0; }

  // Creates the logical device the first time; false when that failed or the device is lost.
  bool ready();
  bool lost() const { return lost_.load(); }
  // Marks the device lost, as a failed submission does.
  void mark_lost();
  // Test hook: enters or leaves the lost state without a driver that loses devices on demand.
  void set_lost_for_test(bool lost) { lost_.store(lost); }
  // Test hooks: the slice one fence wait blocks for before the device is asked whether it still
  // answers, and a loss reported by the wait of the next graph submission once its work is done
  // (as a driver reports it).
  void set_fence_slice_for_test(uint64_t ns) { fence_slice_ns_.store(ns); }
  void lose_next_wait_for_test() { lose_next_wait_.store(true); }
  // Test hook: runs the shared-memory reductions on a device that has subgroup arithmetic.
  void set_subgroups_for_test(bool on) { subgroups_on_.store(on); }
  // Whether products of many columns take the broadcast form: on a device that runs on the CPU,
  // where it was measured to pay; a hardware GPU keeps the register-blocked form, whose reads of
  // the activations coalesce.
  bool broadcast_products() const { return broadcast_on_.load(); }
  // Test hook: the register-blocked form for every product on a device that would broadcast.
  void set_broadcast_for_test(bool on) {
    broadcast_on_.store(on && properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU);
  }

  // Device memory for tensors; false when the memory cannot be had.
  bool allocate_device(size_t size, Allocation& out);
  void release(Allocation& allocation);

  // Host <-> device transfers through the staging buffer, and device-side fills and copies; each
  // waits for completion. false on failure (the device is lost or out of memory).
  bool write(VkBuffer dst, size_t offset, const void* data, size_t size);
  bool read(VkBuffer src, size_t offset, void* data, size_t size);
  bool fill(VkBuffer dst, size_t offset, size_t size, uint8_t value);
  bool copy(VkBuffer src, size_t src_offset, VkBuffer dst, size_t dst_offset, size_t size);

  // Runs commands recorded by `record` into a fresh command buffer and waits; the caller holds
  // no lock. false when recording gave false, or the submission failed. `graph`: a graph's
  // dispatches rather than a transfer. `between_slices` runs while the wait goes on (see
  // wait_for_fence), under this context's lock: it must not call back into the context.
  template <typename Record>
  bool run(Record&& record, bool graph = false, const std::function<void()>& between_slices = {}) {
    std::lock_guard lock(mutex_);
    if (!begin_locked()) {
      return false;
    }
    const bool recorded = record(command_buffer_);
    return finish_locked(recorded, graph, between_slices);
  }

  const DeviceApi& api() const { return api_; }
  VkDevice device() const { return device_; }
  Pipelines& pipelines() { return *pipelines_; }

 private:
  bool create_device_locked();
  bool allocate(size_t size, VkBufferUsageFlags usage, bool host_visible, Allocation& out);
  bool ensure_staging_locked(size_t size);
  bool begin_locked();
  bool finish_locked(bool recorded, bool graph = false, const std::function<void()>& between_slices = {});
  bool check(VkResult result, const char* what);

  const InstanceApi& instance_;
  VkPhysicalDevice physical_;
  VkPhysicalDeviceProperties properties_{};
  VkPhysicalDeviceMemoryProperties memory_{};
  size_t device_local_bytes_ = 0;
  size_t max_allocation_ = 0;
  uint32_t subgroup_size_ = 0;
  std::atomic<bool> subgroups_on_{true};
  std::atomic<bool> broadcast_on_{false};

  std::mutex mutex_;
  bool tried_ = false;
  std::atomic<bool> lost_{false};
  std::atomic<uint64_t> fence_slice_ns_{kFenceSliceNs};
  std::atomic<bool> lose_next_wait_{false};
  DeviceApi api_{};
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  Allocation staging_;
  std::unique_ptr<Pipelines> pipelines_;
};

}  // namespace ggml_compat::vulkan
