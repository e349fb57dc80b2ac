/*
 * Checks the small value types that steer a decode: which profile an environment value selects,
 * how a compute device turns into load settings, and which backend an index stands for. Each test
 * feeds literal inputs to the conversion functions and compares the results, and no state passes
 * from one test to the next.
 */
#include <gtest/gtest.h>

#include "asr-core/decode_types.h"

namespace asr_core {
namespace {

TEST(DecodeProfile, OnlyTheWordAccuracySelectsAccuracy) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: unset
    DecodeProfile expected;
  };
  const Case cases[] = {
      {"capitals with blanks around", "  ACCURACY \t", DecodeProfile::Accuracy},
      {"plain", "accuracy", DecodeProfile::Accuracy},
      {"mixed case", "AcCuRaCy", DecodeProfile::Accuracy},
      {"another word", "accurate", DecodeProfile::Realtime},
      {"realtime", "realtime", DecodeProfile::Realtime},
      {"empty", "", DecodeProfile::Realtime},
      {"inner blank", "accu racy", DecodeProfile::Realtime},
      {"not valid unicode", std::string("accuracy\xff"), DecodeProfile::Realtime},
      {"unset", std::nullopt, DecodeProfile::Realtime},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh environment, so a value set by an earlier row cannot leak into the
    // unset case.
    support::Env env = support::Env::hermetic();
    // Unset and set-to-empty are separate inputs, and both have to end in Realtime.
    if (c.value) env.set(std::string(kDecodeProfileVariable), *c.value);
    EXPECT_EQ(decode_profile_from_env(env), c.expected) << c.name;
  }
  EXPECT_EQ(display(DecodeProfile::Accuracy), "Accuracy");
  EXPECT_EQ(display(DecodeProfile::Realtime), "Realtime");
}

TEST(ComputeDevice, DebugTextAndLoadSettings) {
  EXPECT_EQ(debug(ComputeDevice::cpu()), "Cpu");
  EXPECT_EQ(debug(ComputeDevice::gpu(0)), "Gpu(0)");
  EXPECT_EQ(debug(ComputeDevice::gpu(4294967295u)), "Gpu(4294967295)");

  EXPECT_FALSE(ComputeDevice::cpu().use_gpu());
  // The CPU also reports device number 0, the same as gpu(0), so only use_gpu() tells the two
  // apart.
  EXPECT_EQ(ComputeDevice::cpu().gpu_device(), 0u);
  EXPECT_TRUE(ComputeDevice::gpu(2).use_gpu());
  EXPECT_EQ(ComputeDevice::gpu(2).gpu_device(), 2u);
  // The numeric tag values are pinned as well, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<std::uint32_t>(ComputeDevice::gpu(2).tag), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(ComputeDevice::cpu().tag), 0u);
}

TEST(GpuBackend, WireIndexAndNames) {
  struct Case {
    std::uint32_t index;
    std::optional<GpuBackend> backend;
    const char* name;
  };
  const Case cases[] = {
      {0, GpuBackend::Cpu, "Cpu"}, {1, GpuBackend::Metal, "Metal"}, {2, GpuBackend::Vulkan, "Vulkan"},
      {3, std::nullopt, ""},       {200, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<GpuBackend> backend = gpu_backend_from_index(c.index);
    ASSERT_EQ(backend, c.backend) << "index " << c.index;
    // The name is looked up only for a known index; rows 3 and 200 end with the comparison above.
    if (backend) {
      EXPECT_EQ(name(*backend), c.name);
    }
  }
}

}  // namespace
}  // namespace asr_core
