/*
 * Finds the GPU to decode on and checks the processor for AVX2. Opening the loader library fills a
 * table of calls; the probe makes an instance through that table, lists the devices, keeps the
 * best acceptable one and gives the instance back. With the real loader, the first instance given
 * back is kept in a process-wide slot instead of being destroyed, and later ones are destroyed
 * normally. Failures along the way come back as no device, without a reason.
 */
#include "gpu-worker/gpu_probe.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "support/base/utf8.h"

namespace gpu_worker {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// Virtual GPUs and devices of type "other" are refused under either setting; the setting only
// decides about CPU-type devices.
bool usable_type(VkPhysicalDeviceType type, SoftwareDevices software) {
  return type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
         (type == VK_PHYSICAL_DEVICE_TYPE_CPU && software == SoftwareDevices::AcceptedForTests);
}

std::uint64_t device_local_mb(const VkPhysicalDeviceMemoryProperties& memory) {
  std::uint64_t total = 0;
  // Clamped to the size of the memoryHeaps array, so a bad count from a driver cannot lead the
  // loop past its end.
  std::uint32_t heaps = std::min<std::uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
  for (std::uint32_t i = 0; i < heaps; ++i) {
    if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    std::uint64_t size = memory.memoryHeaps[i].size;
    // The sum sticks at the largest 64-bit value instead of wrapping round to a small one, which
    // would rank the device too low.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
  // Divided once at the end, so heaps smaller than 1 MiB still add up. A single heap of 8589934592
  // bytes gives 8192.
  return total / kMiB;
}

std::string device_name(const VkPhysicalDeviceProperties& properties) {
  const char* name = properties.deviceName;
  // The length is bounded by the array, so a name that fills it without a terminating zero is not
  // read past its end.
  std::size_t length = strnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  return support::from_utf8_lossy(std::string_view(name, length));
}

// Strictly greater, so on a full tie the device met earlier stays the best.
bool better(const DeviceInfo& candidate, const DeviceInfo& best) {
  if (candidate.discrete != best.discrete) return candidate.discrete;
  return candidate.vram_mb > best.vram_mb;
}

// The first instance made through the real loader, kept for the life of the process. Destroying
// a process's last instance makes the loader unload its drivers, and a driver's one-time set-up
// (which it never frees) is then left with nothing pointing at it, and made again, and lost
// again, whenever the driver is loaded anew.
std::atomic<VkInstance> kept_instance{VK_NULL_HANDLE};

// True only for the first instance offered, which then fills the slot. The exchange is atomic, so
// when several threads offer one at once exactly one is kept, and the callers told false must
// destroy theirs.
bool keep_for_the_process(VkInstance instance) {
  VkInstance none = VK_NULL_HANDLE;
  return kept_instance.compare_exchange_strong(none, instance);
}

}  // namespace

SoftwareDevices software_devices_from(const support::Env& env) {
  return env.get(kSoftwareDeviceSetting) == "1" ? SoftwareDevices::AcceptedForTests : SoftwareDevices::Refused;
}

std::optional<DeviceInfo> probe_devices(const VulkanCalls& calls, SoftwareDevices software) {
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  // A Vulkan 1.0 implementation may refuse an instance that asks for a newer version. Asking for
  // 1.0 avoids that, and the 1.2 requirement is checked on each device below.
  application.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  VkInstanceCreateInfo create{};
  create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  create.pApplicationInfo = &application;
  VkInstance instance = VK_NULL_HANDLE;
  if (calls.create_instance(&create, &instance) != VK_SUCCESS) return std::nullopt;

  std::vector<VkPhysicalDevice> devices;
  bool listed = false;
  // A driver may report more devices between the two calls; ask again until the list is whole.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t count = 0;
    // The first call gets only the count, the second fills the array and sets `count` to the
    // number written.
    if (calls.enumerate_physical_devices(instance, &count, nullptr) != VK_SUCCESS) break;
    devices.resize(count);
    VkResult result = calls.enumerate_physical_devices(instance, &count, devices.data());
    if (result == VK_INCOMPLETE) continue;
    if (result != VK_SUCCESS) break;
    // The second call may find fewer devices than the first; the unused null handles at the end
    // are dropped.
    devices.resize(count);
    listed = true;
    break;
  }
  // Reached after a failed call or eight incomplete lists. The instance exists by now, so it has
  // to be given back here too.
  if (!listed) {
    calls.destroy_instance(instance);
    return std::nullopt;
  }

  std::optional<DeviceInfo> best;
  std::uint32_t accepted = 0;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties{};
    calls.get_physical_device_properties(device, &properties);
    // The packed version holds major above minor above patch, so a plain comparison orders
    // versions: 1.1.200 is 4198600, below 4202496 for 1.2.0.
    if (!usable_type(properties.deviceType, software) || properties.apiVersion < VK_MAKE_API_VERSION(0, 1, 2, 0))
      continue;
    VkPhysicalDeviceMemoryProperties memory{};
    calls.get_physical_device_memory_properties(device, &memory);
    DeviceInfo info;
    info.backend = asr_core::GpuBackend::Vulkan;
    info.name = device_name(properties);
    info.vram_mb = device_local_mb(memory);
    info.discrete = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // Counted after the filter, so refused devices take no number. With a refused CPU device, an
    // integrated GPU and a discrete GPU in that order, the integrated one gets 0 and the discrete
    // one wins with index 1.
    info.index = accepted++;
    if (!best || better(info, *best)) best = std::move(info);
  }
  // `best` owns a copy of the name and holds no Vulkan handle, so it outlives the instance.
  calls.destroy_instance(instance);
  return best;
}

std::optional<VulkanLibrary> VulkanLibrary::open(const char* library_name) {
  // Never unmapped: the instance kept below lives in it.
  void* library = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return std::nullopt;
  auto create = reinterpret_cast<PFN_vkCreateInstance>(::dlsym(library, "vkCreateInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(::dlsym(library, "vkEnumeratePhysicalDevices"));
  auto properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(::dlsym(library, "vkGetPhysicalDeviceProperties"));
  auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      ::dlsym(library, "vkGetPhysicalDeviceMemoryProperties"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(::dlsym(library, "vkDestroyInstance"));
  // A table with an empty entry would throw when called, so one missing symbol gives up the whole
  // library.
  if (!create || !enumerate || !properties || !memory || !destroy) {
    ::dlclose(library);
    return std::nullopt;
  }
  VulkanCalls calls;
  // The table's signatures leave out Vulkan's allocator argument; null here and in the destroy
  // call selects the default allocator for both.
  calls.create_instance = [create](const VkInstanceCreateInfo* info, VkInstance* out) {
    return create(info, nullptr, out);
  };
  calls.enumerate_physical_devices = enumerate;
  calls.get_physical_device_properties = properties;
  calls.get_physical_device_memory_properties = memory;
  calls.destroy_instance = [destroy](VkInstance instance) {
    // Callers pair each create with a destroy as usual and need not know whether theirs was the
    // instance kept.
    if (!keep_for_the_process(instance)) destroy(instance, nullptr);
  };
  return VulkanLibrary(library, std::move(calls));
}

// The source's handle becomes null, so only one of the two objects closes the library. `open`
// relies on this when it moves its result into the optional.
VulkanLibrary::VulkanLibrary(VulkanLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), calls_(std::move(other.calls_)) {}

VulkanLibrary::~VulkanLibrary() {
  // Only gives back this reference: RTLD_NODELETE keeps the code mapped, which the kept instance
  // needs.
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::optional<DeviceInfo> probe_vulkan_devices_with(const char* library_name, SoftwareDevices software) {
  auto library = VulkanLibrary::open(library_name);
  if (!library) return std::nullopt;
  return probe_devices(library->calls(), software);
}

std::optional<DeviceInfo> probe_vulkan_devices(SoftwareDevices software) {
  return probe_vulkan_devices_with("libvulkan.so.1", software);
}

bool has_avx2() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const bool supported = [] {
    __builtin_cpu_init();
    // The compiler's check covers the OS side too: it reports AVX2 only with the YMM state enabled.
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

}  // namespace gpu_worker
