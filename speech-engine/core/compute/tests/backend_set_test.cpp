// Back-end selection against the CPU device and fake GPU, integrated-GPU and accelerator
// devices, the fault switches, and the contained releases.
#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;

// The registry name matters as much as the type: it decides which kind a GPU counts as, so an
// integrated GPU registered under "CUDA" is a cuda device. fails_init makes a device that cannot
// be started, apart from the environment variable that makes a start throw.
ggml_fake_devices::DeviceConfig device(enum ggml_backend_dev_type type, const char* name, const char* registry,
                                       bool fails_init = false) {
  ggml_fake_devices::DeviceConfig config;
  config.type = type;
  config.name = name;
  config.registry_name = registry;
  config.fails_init = fails_init;
  return config;
}

const auto kGpu = GGML_BACKEND_DEVICE_TYPE_GPU;
const auto kIgpu = GGML_BACKEND_DEVICE_TYPE_IGPU;
const auto kAccel = GGML_BACKEND_DEVICE_TYPE_ACCEL;

std::vector<std::string> names_of(const BackendSet& set) {
  std::vector<std::string> names;
  for (ggml_backend_t backend : set.backends) {
    names.emplace_back(ggml_backend_name(backend));
  }
  return names;
}

// Special device indexes resolved against the registry of each case.
constexpr std::int32_t kIndexOfCpu = -100;
// Both markers lie well away from -1 and -2, which cases pass as real negative indexes.
constexpr std::int32_t kDeviceCount = -101;

class BackendSelection : public ::testing::Test {
 protected:
  // Needed besides the resets in the tests: a failed ASSERT leaves a test early, and its fake
  // devices would otherwise show up in the next one.
  void TearDown() override { ggml_fake_devices::reset(); }
};

// Table test of transcribe_init_backends: for each row it registers the fake devices, sets the
// environment, makes the request and compares status, back-end order, primary and log.
TEST_F(BackendSelection, SelectionRules) {
  struct Case {
    const char* name;
    // The fakes come before the CPU device in ggml's numbering: with Vk0 alone registered, Vk0 is
    // 0, the CPU is 1 and the count is 2.
    std::vector<ggml_fake_devices::DeviceConfig> devices;  // registered in this order
    // TRANSCRIBE_TEST_DEV_INIT_THROW matches device names by substring, with "*" for all of them:
    // "k0" hits Vk0 but not Vk1.
    std::map<std::string, std::string> env;
    // Raw request values, 0 to 5 being valid: 0 automatic, 1 CPU, 2 Metal, 3 Vulkan, 4 CPU with
    // accelerators, 5 CUDA. They are numbered differently from primary_kind, where CUDA is 4.
    std::int32_t request;
    // 0 leaves the choice to the selection rather than naming device 0: the row with iGPU0, Vk0
    // and Accel0 passes 0 and gets Vk0, which is device 1. Values from 1 up name a device.
    std::int32_t gpu_device;
    // 0 is success, 1 a bad argument such as a wrong index, 8 a device that is missing or cannot
    // start.
    transcribe_status expected;
    // Left empty in rows that expect a failure, where the set is not looked at.
    std::vector<std::string> backends;  // highest priority first
    std::int32_t primary_kind;
    std::vector<std::string> messages;  // lines that must appear (any level)
  };
  const Case cases[] = {
      {"automatic on a CPU-only machine", {}, {}, 0, 0, 0, {"CPU"}, 1, {}},
      {"automatic without GPU keeps accelerators before the CPU",
       {device(kAccel, "Accel0", "FakeAccel")},
       {},
       0,
       0,
       0,
       {"Accel0", "CPU"},
       1,
       {"fam: using accel backend: Accel0"}},
      {"automatic prefers a discrete GPU over an integrated one",
       {device(kIgpu, "iGPU0", "FakeIGPU"), device(kGpu, "Vk0", "Vulkan"), device(kAccel, "Accel0", "FakeAccel")},
       {},
       0,
       0,
       0,
       {"Vk0", "Accel0", "CPU"},
       3,
       {"fam: using vulkan backend: Vk0"}},
      {"automatic takes an integrated GPU of an unknown registry as gpu",
       {device(kIgpu, "iGPU0", "FakeIGPU")},
       {},
       0,
       0,
       0,
       {"iGPU0", "CPU"},
       7,
       {"fam: using gpu backend: iGPU0"}},
      {"automatic skips a GPU that cannot start",
       {device(kGpu, "Dead0", "CUDA", true), device(kGpu, "Cuda1", "CUDA")},
       {},
       0,
       0,
       0,
       {"Cuda1", "CPU"},
       4,
       {}},
      {"CPU only",
       {device(kGpu, "Vk0", "Vulkan"), device(kAccel, "Accel0", "FakeAccel")},
       {},
       1,
       0,
       0,
       {"CPU"},
       1,
       {"fam: using cpu backend (strict)"}},
      {"CPU with accelerators",
       {device(kGpu, "Vk0", "Vulkan"), device(kAccel, "Accel0", "FakeAccel")},
       {},
       4,
       0,
       0,
       {"Accel0", "CPU"},
       1,
       {"fam: using cpu backend (with accel)"}},
      {"required kind present",
       {device(kGpu, "Vk0", "Vulkan"), device(kIgpu, "Cuda0", "CUDA")},
       {},
       5,
       0,
       0,
       {"Cuda0", "CPU"},
       4,
       {"fam: using cuda backend: Cuda0"}},
      {"required kind missing",
       {device(kIgpu, "Cuda0", "CUDA")},
       {},
       3,
       0,
       8,
       {},
       0,
       {"fam: vulkan backend requested but not available"}},
      {"CPU request with a device index",
       {device(kGpu, "Vk0", "Vulkan")},
       {},
       1,
       1,
       1,
       {},
       0,
       {"fam: gpu_device 1 is invalid for a CPU backend request"}},
      {"negative device index", {}, {}, 0, -1, 1, {}, 0, {"fam: gpu_device must be >= 0 (got -1)"}},
      {"request out of range", {}, {}, 6, 0, 1, {}, 0, {"fam: invalid transcribe_backend_request value 6"}},
      {"negative index beats a bad request", {}, {}, 9, -2, 1, {}, 0, {"fam: gpu_device must be >= 0 (got -2)"}},
      {"explicit index equal to the count",
       {device(kGpu, "Vk0", "Vulkan")},
       {},
       0,
       kDeviceCount,
       1,
       {},
       0,
       {"fam: gpu_device 2 out of range [0, 2)"}},
      {"explicit index of the CPU device",
       {device(kGpu, "Vk0", "Vulkan")},
       {},
       0,
       kIndexOfCpu,
       1,
       {},
       0,
       {"fam: gpu_device 1 (CPU) is not a GPU device"}},
      {"explicit index of an accelerator",
       {device(kGpu, "Vk0", "Vulkan"), device(kAccel, "Accel0", "FakeAccel")},
       {},
       0,
       1,
       1,
       {},
       0,
       {"fam: gpu_device 1 (Accel0) is not a GPU device"}},
      {"explicit device of another kind",
       {device(kGpu, "Vk0", "Vulkan"), device(kGpu, "Vk1", "Vulkan")},
       {},
       2,
       1,
       1,
       {},
       0,
       {"fam: gpu_device 1 is a vulkan device but metal was requested"}},
      {"explicit device that cannot start",
       {device(kGpu, "Vk0", "Vulkan"), device(kGpu, "Dead", "Vulkan", true)},
       {},
       3,
       1,
       8,
       {},
       0,
       {"fam: failed to initialize gpu_device 1 (Dead)"}},
      {"explicit device, automatic request",
       {device(kGpu, "Vk0", "Vulkan"), device(kIgpu, "iGPU0", "FakeIGPU"), device(kAccel, "Accel0", "FakeAccel")},
       {},
       0,
       1,
       0,
       {"iGPU0", "Accel0", "CPU"},
       7,
       {"fam: using gpu backend (gpu_device 1): iGPU0"}},
      {"every device init throws",
       {device(kGpu, "Vk0", "Vulkan"), device(kIgpu, "iGPU0", "FakeIGPU"), device(kAccel, "Accel0", "FakeAccel")},
       {{"TRANSCRIBE_TEST_DEV_INIT_THROW", "*"}},
       0,
       0,
       0,
       {"CPU"},
       1,
       {"fam: device \"Vk0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it",
        "fam: device \"iGPU0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it",
        "fam: device \"Accel0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"}},
      {"init throws for matching names only",
       {device(kGpu, "Vk0", "Vulkan"), device(kGpu, "Vk1", "Vulkan")},
       {{"TRANSCRIBE_TEST_DEV_INIT_THROW", "k0"}},
       3,
       0,
       0,
       {"Vk1", "CPU"},
       3,
       {"fam: device \"Vk0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"}},
      {"explicit device whose init throws",
       {device(kGpu, "Vk0", "Vulkan"), device(kGpu, "Vk1", "Vulkan")},
       {{"TRANSCRIBE_TEST_DEV_INIT_THROW", "Vk1"}},
       0,
       1,
       8,
       {},
       0,
       {"fam: failed to initialize gpu_device 1 (Vk1)"}},
      {"automatic skips a Metal GPU without simdgroup matrix multiply",
       {device(kGpu, "M1", "Metal"), device(kIgpu, "iGPU0", "FakeIGPU")},
       {{"TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "*"}},
       0,
       0,
       0,
       {"iGPU0", "CPU"},
       7,
       {"fam: skipping Metal device \"M1\": no simdgroup matrix multiply (pre-Apple7 GPU)"}},
      {"an explicit Metal request takes it with a warning",
       {device(kGpu, "M1", "MTL")},
       {{"TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "M1"}},
       2,
       0,
       0,
       {"M1", "CPU"},
       2,
       {"fam: Metal device \"M1\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
        "incorrect and very slow"}},
  };
  // The order in the body counts: devices first, because the index markers are resolved against
  // their number, then the environment, then the log capture, then the request.
  for (const Case& c : cases) {
    for (const auto& config : c.devices) {
      ggml_fake_devices::register_device(config);
    }
    std::int32_t index = c.gpu_device;
    // One past the last valid index: Vk0 and the CPU make 2, outside [0, 2).
    if (index == kDeviceCount) index = static_cast<std::int32_t>(ggml_backend_dev_count());
    // Relies on the CPU device coming last; with Vk0 registered this gives 2 - 1 = 1.
    if (index == kIndexOfCpu) index = static_cast<std::int32_t>(ggml_backend_dev_count()) - 1;
    ScopedEnv env(c.env);
    LogCapture log;
    {
      // The inner block ends the set's life before the reset below removes the devices its back
      // ends were started on.
      BackendSet set;
      EXPECT_EQ(transcribe_init_backends(c.request, index, "fam", set), c.expected) << c.name;
      if (c.expected == TRANSCRIBE_OK) {
        EXPECT_EQ(names_of(set), c.backends) << c.name;
        // ASSERT and not EXPECT, since front() and back() on an empty vector are undefined.
        ASSERT_FALSE(set.backends.empty()) << c.name;
        // The CPU back end is primary only when no GPU was taken; a GPU primary leads the list.
        const std::string primary = c.primary_kind == 1 ? "CPU" : c.backends.front();
        EXPECT_STREQ(ggml_backend_name(set.primary), primary.c_str()) << c.name;
        EXPECT_EQ(set.primary_kind, c.primary_kind) << c.name;
        EXPECT_EQ(set.request, c.request) << c.name;
        // The CPU closes the list even when a GPU is primary, because ggml's scheduler wants the
        // CPU back end last as the fallback.
        EXPECT_TRUE(ggml_backend_is_cpu(set.backends.back())) << c.name;
      }
      for (const std::string& message : c.messages) {
        EXPECT_EQ(log.count_containing(message), 1) << c.name << ": " << message << "\n" << log.joined();
      }
      if (c.env.contains("TRANSCRIBE_TEST_DEV_INIT_THROW") && c.env.at("TRANSCRIBE_TEST_DEV_INIT_THROW") == "*") {
        // The three fakes of that row must give three lines, so the CPU's own start may not add a
        // fourth.
        EXPECT_EQ(log.count_containing("init threw"), static_cast<int>(c.devices.size())) << c.name;
      }
    }
    // Devices left registered would shift the indexes of the next row.
    ggml_fake_devices::reset();
  }
}

// For GPU types the kind comes from an exact, case-sensitive registry name: "CUDA" gives 4, while
// "cuda" falls to the general gpu kind 7, as does "OpenCL". An accelerator gives 6 under a name of
// its own.
TEST_F(BackendSelection, KindOfDevices) {
  struct Case {
    enum ggml_backend_dev_type type;
    const char* registry;
    std::int32_t kind;
  };
  const Case cases[] = {
      {kGpu, "Metal", 2}, {kIgpu, "MTL", 2},        {kGpu, "Vulkan", 3}, {kGpu, "CUDA", 4},
      {kIgpu, "SYCL", 5}, {kAccel, "FakeAccel", 6}, {kGpu, "OpenCL", 7}, {kGpu, "cuda", 7},
  };
  for (const Case& c : cases) {
    ggml_backend_dev_t dev = ggml_fake_devices::register_device(device(c.type, "Dev", c.registry));
    EXPECT_EQ(transcribe_backend_kind_of(dev), c.kind) << c.registry;
    ggml_fake_devices::reset();
  }
  EXPECT_EQ(transcribe_backend_kind_of(nullptr), 0);
  EXPECT_EQ(transcribe_backend_kind_of(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)), 1);
  // Indexed by kind; the last entry is for 8, one past the known kinds, which must fall back to
  // "unknown" like 0.
  const char* expected[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "sycl", "accel", "gpu", "unknown"};
  for (std::int32_t kind = 0; kind <= 8; ++kind) {
    EXPECT_STREQ(transcribe_backend_kind_name(kind), expected[kind]) << kind;
  }
}

// First releases a whole set, then calls the single release helpers, with the teardown fault
// switched on: a throw must end as a warning and not keep the remaining releases from running.
TEST_F(BackendSelection, TeardownFaultIsContainedAndEveryReleaseCompletes) {
  ggml_fake_devices::register_device(device(kGpu, "Vk0", "Vulkan"));
  ggml_fake_devices::register_device(device(kAccel, "Accel0", "FakeAccel"));
  LogCapture log;
  {
    BackendSet set;
    ASSERT_EQ(transcribe_init_backends(0, 0, "fam", set), TRANSCRIBE_OK);
    // Vk0, Accel0 and the CPU; the three warnings counted below are one for each.
    ASSERT_EQ(set.backends.size(), 3u);
    ScopedEnv env;
    env.set("TRANSCRIBE_TEST_TEARDOWN_THROW", "0");  // any non-empty value, even "0"
    log.clear();
    // Called by hand so that the release happens while the variable is set and its result can be
    // inspected.
    set.release();
    EXPECT_TRUE(set.backends.empty());
    EXPECT_EQ(set.primary, nullptr);
  }
  EXPECT_EQ(log.count_containing("ggml_backend_free threw during teardown (contained; resource may leak): "
                                 "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"),
            3)
      << log.joined();

  ScopedEnv env;
  env.set("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
  log.clear();
  // One real object for each helper. The scheduler goes before the back end it was built over.
  transcribe_free_buffer(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
  transcribe_free_sched(sched);
  transcribe_free_backend(cpu);
  // Null arguments must log no warning, which the counts of exactly 1 below confirm.
  transcribe_free_backend(nullptr);
  transcribe_free_buffer(nullptr);
  transcribe_free_sched(nullptr);
  // The three texts do not contain one another, so each count is for one helper.
  EXPECT_EQ(log.count_containing("ggml_backend_buffer_free threw during teardown"), 1) << log.joined();
  EXPECT_EQ(log.count_containing("ggml_backend_sched_free threw during teardown"), 1) << log.joined();
  EXPECT_EQ(log.count_containing("ggml_backend_free threw during teardown"), 1) << log.joined();
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, TRANSCRIBE_LOG_WARNING) << line.text;
  }
}

// The CPU requests ask for the CPU and the accelerators by type, so they start no GPU driver.
// Each in a process of its own: once any call has looked for GPUs, their drivers stay loaded.
TEST_F(BackendSelection, CpuRequestsStartNoGpuDriver) {
  // The threadsafe style runs the test binary afresh for the child, instead of forking this
  // process with whatever drivers earlier tests have loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::int32_t request : {TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_BACKEND_CPU_ACCEL}) {
    SCOPED_TRACE(request);
    // The exit code tells the cause: 2 means the selection was not as expected (1 back end for the
    // CPU request, 2 with Accel0), 3 means a Vulkan library was mapped.
    EXPECT_EXIT(
        {
          ggml_fake_devices::register_device(device(kAccel, "Accel0", "FakeAccel"));
          BackendSet set;
          const bool loaded = transcribe_init_backends(request, 0, "fam", set) == TRANSCRIBE_OK &&
                              set.primary_kind == TRANSCRIBE_BACKEND_KIND_CPU &&
                              set.backends.size() == (request == TRANSCRIBE_BACKEND_CPU ? 1u : 2u);
          std::_Exit(!loaded ? 2 : testing::vulkan_libraries_mapped() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

}  // namespace transcribe
