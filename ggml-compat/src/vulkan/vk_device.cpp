// The Vulkan devices of ggml-backend.h and their registry.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/vulkan/device_policy.h"
#include "ggml-compat/src/vulkan/ops/op_table.h"
#include "ggml-compat/src/vulkan/vk_backend.h"
#include "ggml-compat/src/vulkan/vk_context.h"
#include "ggml-compat/src/vulkan/vk_memory.h"
#include "ggml-compat/src/vulkan/vk_registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ggml_compat::vulkan {
namespace {

// Owns the context of one physical device and lends it to the buffer type and to the back ends it
// creates, so the device must outlive both.
class VulkanDevice final : public ggml_backend_device {
 public:
  VulkanDevice(std::unique_ptr<Context> context, size_t index, DeviceKind kind)
      : context_(std::move(context)),
        name_("Vulkan" + std::to_string(index)),
        description_(context_->properties().deviceName),
        kind_(kind),
        buffer_type_(*context_, name_) {
    // The buffer type points back at this object, which must therefore keep its address; the
    // registry holds devices through unique_ptr, so growth of its vector does not move them.
    buffer_type_.device = this;
  }

  const char* name() const override { return name_.c_str(); }
  const char* description() const override { return description_.c_str(); }
  // Allocations are not subtracted: free is the same sum of device-local heaps as total.
  void memory(size_t* free, size_t* total) const override {
    *total = context_->device_local_bytes();
    *free = *total;
  }
  // A software device shares host memory, as an integrated GPU does.
  enum ggml_backend_dev_type type() const override {
    return kind_ == DeviceKind::Discrete ? GGML_BACKEND_DEVICE_TYPE_GPU : GGML_BACKEND_DEVICE_TYPE_IGPU;
  }
  ggml_backend_dev_caps caps() const override { return ggml_backend_dev_caps{}; }
  // Listing devices creates no logical device; that waits until a back end or a buffer is first
  // asked for.
  ggml_backend_t init_backend(const char* /*params*/) override {
    return context_->ready() ? new_backend(this, *context_) : nullptr;
  }
  ggml_backend_buffer_type_t buffer_type() override { return &buffer_type_; }
  bool supports_op(const ggml_tensor* op) const override { return op_supported(op, context_->max_binding_range()); }
  // Compared by address, so the buffer type of another Vulkan device is refused too.
  bool supports_buft(ggml_backend_buffer_type_t buft) const override { return buft == &buffer_type_; }

  Context& context() { return *context_; }

 private:
  // Declared first because the description and the buffer type are initialised from it, and so
  // destroyed last, after the members that refer to it.
  std::unique_ptr<Context> context_;
  std::string name_;
  std::string description_;
  DeviceKind kind_;
  DeviceBufferType buffer_type_;
};

// Asks for the same feature that create_device_locked later enables.
bool has_16bit_storage(const InstanceApi& api, VkPhysicalDevice physical) {
  VkPhysicalDevice16BitStorageFeatures storage{};
  storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &storage;
  api.vkGetPhysicalDeviceFeatures2(physical, &features);
  return storage.storageBuffer16BitAccess == VK_TRUE;
}

// Lists the devices in two calls, one for the count and one for the handles, and the count may
// change between them. If it was 2 and is now 3, the second call gives VK_INCOMPLETE and the loop
// starts again, at most 8 times; if it is now 1, the second resize drops the spare entry. Any
// other error gives an empty list.
std::vector<VkPhysicalDevice> physical_devices(const InstanceApi& api) {
  std::vector<VkPhysicalDevice> devices;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t count = 0;
    if (api.vkEnumeratePhysicalDevices(api.instance, &count, nullptr) != VK_SUCCESS) {
      return {};
    }
    devices.resize(count);
    const VkResult result = api.vkEnumeratePhysicalDevices(api.instance, &count, devices.data());
    if (result == VK_SUCCESS) {
      devices.resize(count);
      return devices;
    }
    if (result != VK_INCOMPLETE) {
      return {};
    }
  }
  return {};
}

class VulkanRegistry final : public ggml_backend_reg {
 public:
  VulkanRegistry() {
    const InstanceApi* api = instance_api();
    // Without an instance the registry still exists and simply has no devices.
    if (api == nullptr) {
      return;
    }
    try {
      add_devices(*api);
    } catch (...) {
      log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot list the devices\n");
      // A failure part of the way through drops the devices already added, so callers see an empty
      // registry rather than a partial list or an exception.
      devices_.clear();
    }
  }

  void add_devices(const InstanceApi& api) {
    const bool allow_software = software_devices_allowed(std::getenv(kSoftwareDeviceSetting));
    for (VkPhysicalDevice physical : physical_devices(api)) {
      VkPhysicalDeviceProperties properties{};
      api.vkGetPhysicalDeviceProperties(physical, &properties);
      const DeviceKind kind = classify_device(properties.deviceType, properties.apiVersion,
                                              has_16bit_storage(api, physical), allow_software);
      if (kind == DeviceKind::Skipped) {
        continue;
      }
      // The index counts accepted devices only: if the first of three is skipped, the second
      // becomes Vulkan0 and the third Vulkan1.
      auto device = std::make_unique<VulkanDevice>(std::make_unique<Context>(api, physical), devices_.size(), kind);
      device->reg = this;
      devices_.push_back(std::move(device));
    }
  }

  const char* name() const override { return "Vulkan"; }
  // The caller must cast the pointer back to the type of set_abort_callback before calling it.
  // Other names give null.
  void* proc_address(const char* name) const override {
    if (std::strcmp(name, "ggml_backend_set_abort_callback") == 0) {
      return reinterpret_cast<void*>(&set_abort_callback);
    }
    return nullptr;
  }
  size_t device_count() const override { return devices_.size(); }
  ggml_backend_dev_t device(size_t index) const override {
    GGML_ASSERT(index < devices_.size());
    return devices_[index].get();
  }

  // Compares addresses instead of casting, so a device of another back end, or null, gives null.
  VulkanDevice* find(ggml_backend_dev_t device) const {
    for (const auto& candidate : devices_) {
      if (candidate.get() == device) {
        return candidate.get();
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<VulkanDevice>> devices_;
};

// The first call lists the devices; initialisation of a function's static variable is thread-safe,
// so concurrent first callers get the same registry.
VulkanRegistry& registry_instance() {
  // Never destroyed: buffers and back ends may outlive static destruction at exit.
  static VulkanRegistry* registry = new VulkanRegistry;
  return *registry;
}

}  // namespace

ggml_backend_reg_t vulkan_registry() { return &registry_instance(); }

}  // namespace ggml_compat::vulkan

extern "C" {

// Passing false clears a loss set by a test, after which ready() and submissions no longer refuse
// on that account.
void ggml_compat_vulkan_set_device_lost(ggml_backend_dev_t device, bool lost) {
  ggml_compat::vulkan::VulkanDevice* vulkan = ggml_compat::vulkan::registry_instance().find(device);
  GGML_ASSERT(vulkan != nullptr && "not a Vulkan device");
  vulkan->context().set_lost_for_test(lost);
}

void ggml_compat_vulkan_set_fence_slice(ggml_backend_dev_t device, uint64_t nanoseconds) {
  ggml_compat::vulkan::VulkanDevice* vulkan = ggml_compat::vulkan::registry_instance().find(device);
  GGML_ASSERT(vulkan != nullptr && "not a Vulkan device");
  vulkan->context().set_fence_slice_for_test(nanoseconds);
}

// Returns whether the device offers subgroup reductions, whatever was set before. They are
// switched on for the question, since after an earlier call with use false the answer would be 0
// on any device, and then set as asked.
bool ggml_compat_vulkan_use_subgroups(ggml_backend_dev_t device, bool use) {
  ggml_compat::vulkan::VulkanDevice* vulkan = ggml_compat::vulkan::registry_instance().find(device);
  GGML_ASSERT(vulkan != nullptr && "not a Vulkan device");
  vulkan->context().set_subgroups_for_test(true);
  const bool offered = vulkan->context().subgroup_reductions() != 0;
  vulkan->context().set_subgroups_for_test(use);
  return offered;
}

// Asks in the same way: switching on takes effect only on a CPU device, so the value read back
// tells whether broadcasting is possible there.
bool ggml_compat_vulkan_use_broadcast(ggml_backend_dev_t device, bool use) {
  ggml_compat::vulkan::VulkanDevice* vulkan = ggml_compat::vulkan::registry_instance().find(device);
  GGML_ASSERT(vulkan != nullptr && "not a Vulkan device");
  vulkan->context().set_broadcast_for_test(true);
  const bool offered = vulkan->context().broadcast_products();
  vulkan->context().set_broadcast_for_test(use);
  return offered;
}

// The loss stays pending through transfers and failed waits until a graph's wait succeeds.
void ggml_compat_vulkan_lose_at_next_wait(ggml_backend_dev_t device) {
  ggml_compat::vulkan::VulkanDevice* vulkan = ggml_compat::vulkan::registry_instance().find(device);
  GGML_ASSERT(vulkan != nullptr && "not a Vulkan device");
  vulkan->context().lose_next_wait_for_test();
}

}  // extern "C"
