// The global registry: the CPU device alone, and with fake accelerator devices added; and when
// it looks for the GPU devices.
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using ggml_fake_devices::DeviceConfig;

// The registry under test is global to the process, so every test built on this fixture adds fake
// devices to shared state and depends on that state being cleared afterwards. The static helpers
// read the registry as lists of names, which lets a test compare content and order in one step.
class BackendRegistry : public ::testing::Test {
 protected:
  // GoogleTest runs this even when an ASSERT has ended the test early, so devices left by a failed
  // test do not show up in the next one.
  void TearDown() override { ggml_fake_devices::reset(); }

  // Builds the list by index, so the result keeps the registry's own order. The names are held as
  // std::string, so they compare by content and stay valid after a reset.
  static std::vector<std::string> device_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      names.emplace_back(ggml_backend_dev_name(ggml_backend_dev_get(i)));
    }
    return names;
  }

  static std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
      names.emplace_back(ggml_backend_reg_name(ggml_backend_reg_get(i)));
    }
    return names;
  }

  // Fills in only the type and the names; the other fields keep their defaults until a test
  // changes them. The description is derived from the name: "FakeIGPU" gives "fake FakeIGPU".
  static DeviceConfig config(enum ggml_backend_dev_type type, const char* name, const char* registry) {
    DeviceConfig c;
    c.type = type;
    c.name = name;
    c.description = std::string("fake ") + name;
    c.registry_name = registry;
    return c;
  }
};

TEST_F(BackendRegistry, CpuOnlyBuildHasOneRegistryAndOneDevice) {
  EXPECT_EQ(registry_names(), std::vector<std::string>{"CPU"});
  EXPECT_EQ(device_names(), std::vector<std::string>{"CPU"});
  ggml_backend_dev_t cpu = ggml_backend_dev_get(0);
  EXPECT_EQ(ggml_backend_dev_type(cpu), GGML_BACKEND_DEVICE_TYPE_CPU);
  // The links between device and registry are checked in both directions by pointer, so a second
  // object with the same name would not pass.
  EXPECT_EQ(ggml_backend_dev_backend_reg(cpu), ggml_backend_cpu_reg());
  EXPECT_EQ(ggml_backend_reg_dev_count(ggml_backend_cpu_reg()), 1u);
  EXPECT_EQ(ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0), cpu);
  // Lookup by name ignores case: "cpu" and "Cpu" both find the entry listed as "CPU".
  EXPECT_EQ(ggml_backend_reg_by_name("cpu"), ggml_backend_cpu_reg());
  EXPECT_EQ(ggml_backend_dev_by_name("Cpu"), cpu);
  EXPECT_EQ(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), cpu);
  // A lookup that matches nothing answers NULL, and so do the init functions built on a type or a
  // name. An index out of range aborts instead, as the last test shows.
  EXPECT_EQ(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU), nullptr);
  EXPECT_EQ(ggml_backend_reg_by_name("Vulkan"), nullptr);
  EXPECT_EQ(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);
  EXPECT_EQ(ggml_backend_init_by_name("nothing", nullptr), nullptr);
}

TEST_F(BackendRegistry, CpuDevicePropertiesAndBackEnds) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_dev_props props;
  // Fills the struct with a non-zero pattern first, so a field that the call leaves unset cannot
  // pass for the NULL or false expected below.
  std::memset(&props, 0xAB, sizeof props);
  ggml_backend_dev_get_props(cpu, &props);
  EXPECT_STREQ(props.name, "CPU");
  EXPECT_STREQ(props.description, ggml_backend_dev_description(cpu));
  EXPECT_GT(std::strlen(props.description), 0u);
  EXPECT_EQ(props.type, GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_EQ(props.device_id, nullptr);
  EXPECT_GT(props.memory_total, 0u);
  EXPECT_EQ(props.memory_free, props.memory_total);
  EXPECT_FALSE(props.caps.async);
  // No host buffer capability goes together with the NULL host buffer type checked at the end of
  // this group.
  EXPECT_FALSE(props.caps.host_buffer);
  EXPECT_TRUE(props.caps.buffer_from_host_ptr);
  EXPECT_FALSE(props.caps.events);
  EXPECT_TRUE(props.caps.mmap_support);
  EXPECT_STREQ(ggml_backend_buft_name(ggml_backend_dev_buffer_type(cpu)), "CPU");
  EXPECT_EQ(ggml_backend_dev_host_buffer_type(cpu), nullptr);

  // Each initialisation gives a new back end; params are ignored.
  ggml_backend_t a = ggml_backend_dev_init(cpu, "anything");
  ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  // With no GPU registered, the best device falls back to the CPU, so this back end has to pass
  // the same checks as the two asked for directly.
  ggml_backend_t best = ggml_backend_init_best();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The handles are distinct although they share one device, so each one needs its own free.
  EXPECT_NE(a, b);
  for (ggml_backend_t backend : {a, b, best}) {
    EXPECT_TRUE(ggml_backend_is_cpu(backend));
    EXPECT_STREQ(ggml_backend_name(backend), "CPU");
    EXPECT_EQ(ggml_backend_get_device(backend), cpu);
    EXPECT_EQ(ggml_backend_get_alignment(backend), 32u);
    EXPECT_EQ(ggml_backend_get_default_buffer_type(backend), ggml_backend_cpu_buffer_type());
  }
  // The name function accepts NULL and answers with the text "NULL"; the free function accepts
  // NULL as well.
  EXPECT_STREQ(ggml_backend_name(nullptr), "NULL");
  ggml_backend_free(a);
  ggml_backend_free(b);
  ggml_backend_free(best);
  ggml_backend_free(nullptr);
}

TEST_F(BackendRegistry, FakeDevicesEnumerateBeforeTheCpuInRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<DeviceConfig> devices;
    std::vector<std::string> expected_devices;
    std::vector<std::string> expected_registries;
    const char* best;  // device that ggml_backend_init_best picks
  };
  // The expected best device shows the ranking. A GPU beats an integrated GPU even when it was
  // registered later: Intel0 comes first in the list, yet CUDA0 is picked. An integrated GPU beats
  // the CPU. An accelerator is passed over, so with NPU0 alone the answer is CPU although NPU0 is
  // listed first. Between two GPUs the earlier one wins, and the registry they share is listed
  // once.
  const Case cases[] = {
      {"one gpu",
       {config(GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", "Vulkan")},
       {"Vulkan0", "CPU"},
       {"Vulkan", "CPU"},
       "Vulkan0"},
      {"igpu then gpu",
       {config(GGML_BACKEND_DEVICE_TYPE_IGPU, "Intel0", "SYCL"), config(GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA0", "CUDA")},
       {"Intel0", "CUDA0", "CPU"},
       {"SYCL", "CUDA", "CPU"},
       "CUDA0"},
      {"igpu and accelerator",
       {config(GGML_BACKEND_DEVICE_TYPE_ACCEL, "NPU0", "Accel"),
        config(GGML_BACKEND_DEVICE_TYPE_IGPU, "iGPU0", "Metal")},
       {"NPU0", "iGPU0", "CPU"},
       {"Accel", "Metal", "CPU"},
       "iGPU0"},
      {"accelerator only",
       {config(GGML_BACKEND_DEVICE_TYPE_ACCEL, "NPU0", "Accel")},
       {"NPU0", "CPU"},
       {"Accel", "CPU"},
       "CPU"},
      {"two devices of one registry",
       {config(GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", "Vulkan"),
        config(GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan1", "Vulkan")},
       {"Vulkan0", "Vulkan1", "CPU"},
       {"Vulkan", "CPU"},
       "Vulkan0"},
  };
  // All cases run in one process against the same registry, so each pass has to end with a reset;
  // otherwise its devices would appear in the next case's lists.
  for (const Case& c : cases) {
    for (const DeviceConfig& d : c.devices) {
      ggml_fake_devices::register_device(d);
    }
    EXPECT_EQ(device_names(), c.expected_devices) << c.name;
    EXPECT_EQ(registry_names(), c.expected_registries) << c.name;
    ggml_backend_t best = ggml_backend_init_best();
    ASSERT_NE(best, nullptr) << c.name;
    // A back end carries the name of its device, which is how the picked device is recognised
    // here.
    EXPECT_STREQ(ggml_backend_name(best), c.best) << c.name;
    // The back end is released before the reset takes away the device it was created on.
    ggml_backend_free(best);
    ggml_fake_devices::reset();
    // The reset has to remove the fake devices but leave the CPU in place.
    EXPECT_EQ(device_names(), std::vector<std::string>{"CPU"}) << c.name << " after reset";
  }
}

TEST_F(BackendRegistry, FakeDeviceReportsItsConfiguration) {
  DeviceConfig c = config(GGML_BACKEND_DEVICE_TYPE_IGPU, "FakeIGPU", "FakeMetal");
  // Total and free differ on purpose, so that swapping the two anywhere on the way would fail the
  // test.
  c.memory_total = 1000;
  c.memory_free = 600;
  c.device_id = "0000:01:00.0";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(c);

  ggml_backend_dev_props props;
  ggml_backend_dev_get_props(device, &props);
  EXPECT_STREQ(props.name, "FakeIGPU");
  EXPECT_STREQ(props.description, "fake FakeIGPU");
  EXPECT_EQ(props.type, GGML_BACKEND_DEVICE_TYPE_IGPU);
  EXPECT_EQ(props.memory_total, 1000u);
  EXPECT_EQ(props.memory_free, 600u);
  EXPECT_STREQ(props.device_id, "0000:01:00.0");
  size_t free = 0;
  size_t total = 0;
  // The out parameters come in the order free, total, the reverse of the order in which the sizes
  // were set above.
  ggml_backend_dev_memory(device, &free, &total);
  EXPECT_EQ(free, 600u);
  EXPECT_EQ(total, 1000u);
  EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(device)), "FakeMetal");
  EXPECT_EQ(ggml_backend_reg_by_name("fakemetal"), ggml_backend_dev_backend_reg(device));
  EXPECT_EQ(ggml_backend_dev_by_name("fakeigpu"), device);
  EXPECT_EQ(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU), device);

  ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
  ASSERT_NE(backend, nullptr);
  EXPECT_STREQ(ggml_backend_name(backend), "FakeIGPU");
  EXPECT_FALSE(ggml_backend_is_cpu(backend));
  EXPECT_EQ(ggml_backend_get_device(backend), device);
  EXPECT_STREQ(ggml_backend_buft_name(ggml_backend_get_default_buffer_type(backend)), "FakeIGPU");
  // The fake device's memory does not count as host memory, so its back end accepts its own buffer
  // type and refuses the CPU's.
  EXPECT_FALSE(ggml_backend_buft_is_host(ggml_backend_get_default_buffer_type(backend)));
  EXPECT_FALSE(ggml_backend_supports_buft(backend, ggml_backend_cpu_buffer_type()));
  EXPECT_TRUE(ggml_backend_supports_buft(backend, ggml_backend_get_default_buffer_type(backend)));
  EXPECT_EQ(ggml_fake_devices::stats(device).backends_created, 1);
  ggml_backend_free(backend);
}

TEST_F(BackendRegistry, RegisteringTwiceIsIgnoredAndFailedInitGivesNull) {
  DeviceConfig c = config(GGML_BACKEND_DEVICE_TYPE_GPU, "Broken0", "Broken");
  c.fails_init = true;
  ggml_backend_dev_t device = ggml_fake_devices::register_device(c);
  // The helper has already added the device and its registry. Adding either again, or the CPU
  // registry, must leave both lists unchanged.
  ggml_backend_device_register(device);
  ggml_backend_register(ggml_backend_dev_backend_reg(device));
  ggml_backend_register(ggml_backend_cpu_reg());
  // The extra parentheses keep the comma inside the braces from being read as a separator between
  // macro arguments.
  EXPECT_EQ(device_names(), (std::vector<std::string>{"Broken0", "CPU"}));
  EXPECT_EQ(registry_names(), (std::vector<std::string>{"Broken", "CPU"}));

  // The device can still be found, but each way of starting it must pass the failure on as NULL:
  // by handle, by type and by name. The counter then shows that a failed start is not counted as a
  // back end.
  EXPECT_EQ(ggml_backend_dev_init(device, nullptr), nullptr);
  EXPECT_EQ(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);
  EXPECT_EQ(ggml_backend_init_by_name("broken0", nullptr), nullptr);
  EXPECT_EQ(ggml_fake_devices::stats(device).backends_created, 0);
}

TEST_F(BackendRegistry, DevicesOfOneTypeInListOrder) {
  // The GPU is registered between the two accelerators, so listing by type has to skip over it
  // rather than return a run of neighbours.
  ggml_fake_devices::register_device(config(GGML_BACKEND_DEVICE_TYPE_ACCEL, "NPU0", "Accel"));
  ggml_fake_devices::register_device(config(GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA0", "CUDA"));
  ggml_fake_devices::register_device(config(GGML_BACKEND_DEVICE_TYPE_ACCEL, "NPU1", "Accel"));
  struct Case {
    enum ggml_backend_dev_type type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {GGML_BACKEND_DEVICE_TYPE_ACCEL, {"NPU0", "NPU1"}},
      {GGML_BACKEND_DEVICE_TYPE_GPU, {"CUDA0"}},
      {GGML_BACKEND_DEVICE_TYPE_IGPU, {}},
      {GGML_BACKEND_DEVICE_TYPE_CPU, {"CPU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> names;
    // The index counts only devices of the given type: NPU1 is number 1 among the accelerators
    // although two devices stand before it in the full list.
    for (size_t i = 0; i < ggml_compat_backend_dev_count_of_type(c.type); ++i) {
      names.emplace_back(ggml_backend_dev_name(ggml_compat_backend_dev_get_of_type(c.type, i)));
    }
    EXPECT_EQ(names, c.names);
    // One past the last device of a type gives NULL, not an abort. For the integrated GPU type
    // that is already index 0, so the comparison below holds with NULL on both sides.
    EXPECT_EQ(ggml_compat_backend_dev_get_of_type(c.type, c.names.size()), nullptr);
    EXPECT_EQ(ggml_backend_dev_by_type(c.type), ggml_compat_backend_dev_get_of_type(c.type, 0));
  }
}

// Whether this process has mapped the Vulkan loader or a Vulkan driver (all named libvulkan*).
bool vulkan_libraries_mapped() {
  std::ifstream maps("/proc/self/maps");
  // Stream buffer iterators keep the white space, so the whole map is read as it is. The
  // parentheses around the first argument stop the line from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // The slash ties the match to the start of a file name in a path. If the map cannot be opened,
  // the text is empty and the answer is false.
  return text.find("/libvulkan") != std::string::npos;
}

// Finds out by really loading the library, then gives the handle back at once; only the yes or no
// is kept.
bool vulkan_loader_installed() {
  void* loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (loader != nullptr) {
    ::dlclose(loader);
  }
  return loader != nullptr;
}

// 0 when listing the devices mapped the Vulkan loader, if there is one, and put a Vulkan device
// found then ahead of one registered before.
int list_with_the_software_device() {
  ::setenv("TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE", "1", 1);
  // Filled in by hand because the fixture's config() is protected and this is a free function.
  DeviceConfig npu;
  npu.type = GGML_BACKEND_DEVICE_TYPE_ACCEL;
  npu.name = "NPU0";
  npu.registry_name = "Accel";
  ggml_fake_devices::register_device(npu);
  // Counting the devices is what sets off the search for GPUs, so it has to come after the
  // registration and before the check of the mapped libraries.
  const size_t count = ggml_backend_dev_count();
  // Passes when both are true or both are false: a machine without the loader is fine as long as
  // nothing was mapped. Each failure has its own exit code, so the reported status tells which
  // check failed.
  if (vulkan_libraries_mapped() != vulkan_loader_installed()) {
    return 2;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.emplace_back(ggml_backend_dev_name(ggml_backend_dev_get(i)));
  }
  // Two names mean that no Vulkan device turned up, which is accepted if the order is still right.
  if (names.size() == 2) {
    return names == std::vector<std::string>{"NPU0", "CPU"} ? 0 : 3;
  }
  // With one Vulkan device the list is Vulkan0, NPU0, CPU: three names, so the last but one, index
  // 1, must be NPU0. Counting from the end allows for more than one Vulkan device.
  const bool ordered = names.front() == "Vulkan0" && names[names.size() - 2] == "NPU0" &&
                       ggml_backend_reg_get(0) == ggml_backend_reg_by_name("Vulkan");
  return ordered ? 0 : 4;
}

// Each case in a process of its own: the GPU devices are looked for once per process.
TEST_F(BackendRegistry, OnlyCallsThatCanAnswerWithAGpuStartTheGpuDrivers) {
  // This style starts the test program afresh for the child instead of only forking, so a GPU
  // search made by an earlier test in the parent is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child only, so the device registered there never reaches the parent's
  // registry. The child exits with 2 if a query got the wrong answer, 3 if the Vulkan libraries
  // were mapped, and 0 otherwise.
  EXPECT_EXIT(
      {
        ggml_fake_devices::register_device(config(GGML_BACKEND_DEVICE_TYPE_ACCEL, "NPU0", "Accel"));
        ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        const bool answered = cpu != nullptr && ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_ACCEL) != nullptr &&
                              ggml_compat_backend_dev_count_of_type(GGML_BACKEND_DEVICE_TYPE_ACCEL) == 1 &&
                              ggml_compat_backend_dev_count_of_type(GGML_BACKEND_DEVICE_TYPE_CPU) == 1;
        ggml_backend_free(cpu);
        std::_Exit(!answered ? 2 : vulkan_libraries_mapped() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
#ifdef GGML_TEST_VULKAN_BUILT
  // Listing every device looks for the GPUs, which maps the loader wherever there is one. With
  // the software device let in, it joins ahead of a device registered before the look.
  EXPECT_EXIT(std::_Exit(list_with_the_software_device()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(BackendRegistry, OutOfRangeIndexAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Valid indices end at count - 1, so the count itself is the smallest index that must abort.
  EXPECT_DEATH(ggml_backend_reg_get(ggml_backend_reg_count()), "");
  EXPECT_DEATH(ggml_backend_dev_get(ggml_backend_dev_count()), "");
}

}  // namespace
