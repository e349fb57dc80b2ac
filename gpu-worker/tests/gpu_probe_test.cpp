/*
 * Runs the device probe against a scripted Vulkan call table and, where it is installed, against
 * the real loader with the software driver. A test fills in a FakeLoader, passes its calls() to
 * probe_devices and compares the chosen DeviceInfo; the lambdas in that table answer from the
 * loader's fields and count instances made and released. The cases fix how devices are ranked,
 * which index the winner gets, how memory is summed and what a failing loader call leads to. The
 * last test changes the process environment and looks at which libraries are mapped.
 */
#include "gpu-worker/gpu_probe.h"
#include "testing/system_parts/skip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace gpu_worker {
namespace {

struct FakeDevice {
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  std::uint32_t api = VK_MAKE_API_VERSION(0, 1, 3, 0);
  std::string name = "gpu";
  std::vector<std::pair<VkDeviceSize, bool>> heaps;  // size, device-local
};

// One GiB in bytes; the expected results are in MiB, so 8 * kGiB appears there as 8192.
constexpr VkDeviceSize kGiB = VkDeviceSize{1} << 30;

// Looks for the path as a substring of the process's memory map, so it tells whether the library
// is loaded at the moment of the call. If the map cannot be opened the text is empty and the
// answer is false.
bool mapped_in_this_process(const std::string& library_path) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(library_path) != std::string::npos;
}

// A loader over a list of devices, counting instance creation and destruction.
struct FakeLoader {
  // Device handles are addresses of these elements, so the vector must not be resized while a
  // probe is running.
  std::vector<FakeDevice> devices;
  // For this and the next field, a value other than VK_SUCCESS makes the matching call return it
  // at once, without touching its outputs.
  VkResult create_result = VK_SUCCESS;
  VkResult enumerate_result = VK_SUCCESS;
  int incomplete_answers = 0;  // how many handle calls answer VK_INCOMPLETE first
  int created = 0;
  int destroyed = 0;

  // Builds the call table. Several lambdas capture this loader's address, so the loader must
  // outlive the table and stay in place. The two property calls capture nothing, because the
  // handle they receive is itself the address of a FakeDevice.
  VulkanCalls calls() {
    VulkanCalls table;
    table.create_instance = [this](const VkInstanceCreateInfo* info, VkInstance* out) {
      // These checks run on each creation, so every test that probes through this table also
      // confirms that the probe asks for no layers, no extensions and API version 1.0.
      EXPECT_EQ(info->enabledLayerCount, 0u);
      EXPECT_EQ(info->enabledExtensionCount, 0u);
      EXPECT_EQ(info->pApplicationInfo->apiVersion, VK_MAKE_API_VERSION(0, 1, 0, 0));
      // Returns before counting, so created covers only instances that were really handed out.
      if (create_result != VK_SUCCESS) return create_result;
      ++created;
      *out = reinterpret_cast<VkInstance>(this);
      return VK_SUCCESS;
    };
    // Follows Vulkan's two-step pattern: a null handle array asks for the number of devices, and a
    // later call with an array fills it in.
    table.enumerate_physical_devices = [this](VkInstance, std::uint32_t* count, VkPhysicalDevice* handles) {
      if (enumerate_result != VK_SUCCESS) return enumerate_result;
      if (handles == nullptr) {
        *count = static_cast<std::uint32_t>(devices.size());
        return VK_SUCCESS;
      }
      // Only calls that pass an array use up an incomplete answer. Nothing is written to the
      // array, so the probe has to ask again to get its handles.
      if (incomplete_answers > 0) {
        --incomplete_answers;
        return VK_INCOMPLETE;
      }
      // Writes as many handles as the caller asks for, so the count passed in must not exceed the
      // one reported by the null-array call.
      for (std::uint32_t i = 0; i < *count; ++i) handles[i] = reinterpret_cast<VkPhysicalDevice>(&devices[i]);
      return VK_SUCCESS;
    };
    table.get_physical_device_properties = [](VkPhysicalDevice handle, VkPhysicalDeviceProperties* out) {
      auto* device = reinterpret_cast<FakeDevice*>(handle);
      out->deviceType = device->type;
      out->apiVersion = device->api;
      // The name is zeroed first and then filled to at most one byte short of the array, so a long
      // name is cut and still ends in a zero.
      std::memset(out->deviceName, 0, sizeof(out->deviceName));
      std::memcpy(out->deviceName, device->name.data(), std::min(device->name.size(), sizeof(out->deviceName) - 1));
    };
    table.get_physical_device_memory_properties = [](VkPhysicalDevice handle, VkPhysicalDeviceMemoryProperties* out) {
      auto* device = reinterpret_cast<FakeDevice*>(handle);
      out->memoryHeapCount = static_cast<std::uint32_t>(device->heaps.size());
      // Vulkan's memoryHeaps array holds 16 entries, which is the most heaps a scripted device may
      // list.
      for (std::size_t i = 0; i < device->heaps.size(); ++i) {
        out->memoryHeaps[i].size = device->heaps[i].first;
        out->memoryHeaps[i].flags = device->heaps[i].second ? VK_MEMORY_HEAP_DEVICE_LOCAL_BIT : 0;
      }
    };
    table.destroy_instance = [this](VkInstance) { ++destroyed; };
    return table;
  }
};

// The expected fields are backend, index, name, device-local MiB and whether the device is
// discrete. Type ranks before memory, and the index counts accepted devices only, so "new" gets 0
// although it is second in the list. In the "mixed" case 2 GiB and 1 GiB plus 1048575 bytes give
// 3072 MiB: the unfinished last MiB is dropped and the 5 GiB heap is left out.
TEST(GpuProbe, ChoosesAmongDeviceSets) {
  const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  const auto v11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
  const auto v13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
  struct Case {
    const char* name;
    std::vector<FakeDevice> devices;
    std::optional<DeviceInfo> expected;
  };
  std::vector<Case> cases = {
      {"discrete 8 GiB beats integrated 16 GiB",
       {{integrated, v13, "igpu", {{16 * kGiB, true}}}, {discrete, v13, "dgpu", {{8 * kGiB, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 1, "dgpu", 8192, true}},
      {"equal discrete GPUs: the first wins",
       {{discrete, v13, "first", {{4 * kGiB, true}}}, {discrete, v13, "second", {{4 * kGiB, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "first", 4096, true}},
      {"more memory wins within a type",
       {{integrated, v13, "small", {{1 * kGiB, true}}}, {integrated, v13, "big", {{2 * kGiB, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 1, "big", 2048, false}},
      {"an API 1.1 device is skipped and does not count",
       {{discrete, v11, "old", {{8 * kGiB, true}}}, {discrete, v13, "new", {{2 * kGiB, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "new", 2048, true}},
      {"a CPU-type device alone gives no device",
       {{VK_PHYSICAL_DEVICE_TYPE_CPU, v13, "llvmpipe", {{kGiB, true}}}},
       std::nullopt},
      {"virtual devices are skipped",
       {{VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, v13, "virt", {{kGiB, true}}}},
       std::nullopt},
      {"no device-local heap: accepted with 0 MiB",
       {{integrated, v13, "shared", {{4 * kGiB, false}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "shared", 0, false}},
      {"only device-local heaps count",
       {{discrete, v13, "mixed", {{2 * kGiB, true}, {5 * kGiB, false}, {kGiB + 1048575, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "mixed", 3072, true}},
      {"heap sizes saturate",
       {{discrete, v13, "huge", {{~VkDeviceSize{0}, true}, {~VkDeviceSize{0}, true}}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "huge", ~std::uint64_t{0} / 1048576, true}},
      {"invalid UTF-8 in the name is replaced",
       {{discrete,
         v13,
         "A\xff"
         "B",
         {}}},
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0,
                  "A\xef\xbf\xbd"
                  "B",
                  0, true}},
      {"no devices at all", {}, std::nullopt},
  };
  for (auto& c : cases) {
    FakeLoader loader;
    loader.devices = c.devices;
    EXPECT_EQ(probe_devices(loader.calls()), c.expected) << c.name;
    // Holds for the cases without a usable device too: the instance is released exactly once
    // whatever the choice was.
    EXPECT_EQ(loader.destroyed, 1) << c.name;
  }
}

// Only the tests' setting lets a software device through; it then ranks as an integrated GPU.
TEST(GpuProbe, SoftwareDevicesCountOnlyWhenTheTestSettingAcceptsThem) {
  const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  const auto v11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
  const auto v13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
  const FakeDevice software{cpu, v13, "llvmpipe", {{2 * kGiB, true}}};
  struct Case {
    const char* name;
    std::vector<FakeDevice> devices;
    SoftwareDevices software;
    std::optional<DeviceInfo> expected;
  };
  // The same pair of devices appears under both settings to show the index move: the discrete GPU
  // is 1 when llvmpipe is accepted ahead of it and 0 when llvmpipe is refused.
  const std::vector<Case> cases = {
      {"refused: a software device alone gives no device", {software}, SoftwareDevices::Refused, std::nullopt},
      {"accepted: a software device alone is chosen",
       {software},
       SoftwareDevices::AcceptedForTests,
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "llvmpipe", 2048, false}},
      {"accepted: an API 1.1 software device is still skipped",
       {{cpu, v11, "old", {{kGiB, true}}}},
       SoftwareDevices::AcceptedForTests,
       std::nullopt},
      {"accepted: a discrete GPU after it still wins, and counts it",
       {software, {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, v13, "dgpu", {{kGiB, true}}}},
       SoftwareDevices::AcceptedForTests,
       DeviceInfo{asr_core::GpuBackend::Vulkan, 1, "dgpu", 1024, true}},
      {"refused: the discrete GPU is the first accepted one",
       {software, {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, v13, "dgpu", {{kGiB, true}}}},
       SoftwareDevices::Refused,
       DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "dgpu", 1024, true}},
  };
  for (const Case& c : cases) {
    FakeLoader loader;
    loader.devices = c.devices;
    EXPECT_EQ(probe_devices(loader.calls(), c.software), c.expected) << c.name;
  }

  // An absent value leaves the variable unset, which is a different case from setting it to an
  // empty string.
  struct Setting {
    std::optional<std::string> value;
    SoftwareDevices expected;
  };
  // Of these values only the exact text "1" switches software devices on; "true" and a "1" after a
  // space do not.
  const Setting settings[] = {{"1", SoftwareDevices::AcceptedForTests}, {std::nullopt, SoftwareDevices::Refused},
                              {"", SoftwareDevices::Refused},           {"0", SoftwareDevices::Refused},
                              {"true", SoftwareDevices::Refused},       {" 1", SoftwareDevices::Refused}};
  for (const Setting& s : settings) {
    support::Env env = support::Env::hermetic();
    if (s.value) env.set(kSoftwareDeviceSetting, *s.value);
    EXPECT_EQ(software_devices_from(env), s.expected) << s.value.value_or("unset");
  }
}

TEST(GpuProbe, LoaderFailuresMeanNoDeviceAndTheInstanceIsAlwaysDestroyed) {
  FakeDevice good{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_MAKE_API_VERSION(0, 1, 3, 0), "gpu", {{kGiB, true}}};
  {
    FakeLoader loader;
    loader.devices = {good};
    loader.create_result = VK_ERROR_INCOMPATIBLE_DRIVER;
    EXPECT_EQ(probe_devices(loader.calls()), std::nullopt);
    EXPECT_EQ(loader.destroyed, 0);  // nothing was created
  }
  {
    FakeLoader loader;
    loader.devices = {good};
    // Enumeration fails after the instance exists, so unlike the block above this path has
    // something to release.
    loader.enumerate_result = VK_ERROR_INITIALIZATION_FAILED;
    EXPECT_EQ(probe_devices(loader.calls()), std::nullopt);
    EXPECT_EQ(loader.destroyed, 1);
  }
  {
    FakeLoader loader;
    loader.devices = {good};
    loader.incomplete_answers = 2;  // the list changed under us twice, then settled
    // The first two handle calls answer VK_INCOMPLETE and the third fills the array, so finding
    // the device proves the probe retries more than once.
    auto found = probe_devices(loader.calls());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "gpu");
    EXPECT_EQ(loader.destroyed, 1);
  }
}

// No library of this name can be loaded, and the probe has to report that as having no device.
TEST(GpuProbe, AMissingLoaderLibraryMeansNoDevice) {
  EXPECT_EQ(probe_vulkan_devices_with("libtolvane-no-such-vulkan-loader.so.1"), std::nullopt);
}

// The machine's real loader with only the software rasteriser installed: it is a CPU-type device,
// which the decoder cannot use, so the answer must be "no device". The ICD list is pinned to that
// one driver so that a machine with a real GPU still runs the same check.
TEST(GpuProbe, TheRealLoaderWithTheSoftwareDeviceFindsNoUsableGpu) {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (!std::filesystem::exists(icd) || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libvulkan.so.1")) {
    SKIP_WITHOUT_SYSTEM_PART("the Vulkan loader or the software device is not installed (scripts/install-deps)");
  }
  ::setenv("VK_ICD_FILENAMES", icd, 1);
  ::setenv("VK_DRIVER_FILES", icd, 1);
  // Both variables must be set before this call, because the loader reads them while it looks for
  // drivers. VK_DRIVER_FILES is the newer name for VK_ICD_FILENAMES, so setting both serves older
  // and newer loaders.
  EXPECT_EQ(probe_vulkan_devices(), std::nullopt);
  // The driver stays loaded after the probe: unloading it would drop its one-time set-up on the
  // floor, which the leak check reports.
  EXPECT_TRUE(mapped_in_this_process("/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"));

  // And the same loader really did list the software device: the answer above is the probe
  // turning down a CPU-type device, not a loader that found nothing.
  auto library = VulkanLibrary::open("libvulkan.so.1");
  ASSERT_TRUE(library);
  VulkanCalls calls = library->calls();
  std::vector<VkPhysicalDeviceType> seen;
  // The real function is copied out first because the wrapper below takes its place in the table;
  // calling through the table from inside the wrapper would recurse without end.
  auto real_properties = calls.get_physical_device_properties;
  calls.get_physical_device_properties = [&](VkPhysicalDevice device, VkPhysicalDeviceProperties* out) {
    real_properties(device, out);
    // The type is recorded after the real call, since only then has the structure been filled in.
    seen.push_back(out->deviceType);
  };
  EXPECT_EQ(probe_devices(calls), std::nullopt);
  // Stops the test here on an empty list, because front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), VK_PHYSICAL_DEVICE_TYPE_CPU);
  ::unsetenv("VK_ICD_FILENAMES");
  ::unsetenv("VK_DRIVER_FILES");
}

}  // namespace
}  // namespace gpu_worker
