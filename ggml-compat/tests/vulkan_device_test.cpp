// The Vulkan device side: which devices are listed, device memory and transfers, copies between
// back ends, the scheduler splitting a graph between the device and the CPU, and failures
// (unsupported ops, impossible allocations, a lost device) given back as errors.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/src/vulkan/device_policy.h"
#include "ggml-compat/src/vulkan/fence_wait.h"
#include "ggml-compat/src/vulkan/vk_registry.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/log_capture.h"
#include "ggml-compat/tests/helpers/owned_handles.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;
using ggml_compat::vulkan::classify_device;
using ggml_compat::vulkan::DeviceKind;

// Rows that expect Skipped with allow_software set show that the flag admits the CPU type alone:
// it doesn't make up for an old API or absent 16-bit storage, nor let in virtual or other devices.
TEST(VulkanDevicePolicy, ListsGpusOfApi12AndTheSoftwareDeviceOnlyWhenAskedFor) {
  struct Case {
    VkPhysicalDeviceType type;
    uint32_t api;
    bool storage_16bit;
    bool allow_software;
    DeviceKind expected;
  };
  // The first argument of VK_MAKE_API_VERSION is the variant, not the major version, so these read
  // as 1.1.0, 1.2.0 and 1.3.0.
  const uint32_t v11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
  const uint32_t v12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
  const uint32_t v13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
  const Case cases[] = {
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, v13, true, false, DeviceKind::Discrete},
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, v12, true, false, DeviceKind::Integrated},
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, v11, true, true, DeviceKind::Skipped},
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, v13, false, true, DeviceKind::Skipped},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, v13, true, false, DeviceKind::Skipped},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, v13, true, true, DeviceKind::Software},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, v11, true, true, DeviceKind::Skipped},
      {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, v13, true, true, DeviceKind::Skipped},
      {VK_PHYSICAL_DEVICE_TYPE_OTHER, v13, true, true, DeviceKind::Skipped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_device(c.type, c.api, c.storage_16bit, c.allow_software), c.expected)
        << "type " << c.type << " api " << c.api << " allow " << c.allow_software;
  }
  EXPECT_TRUE(ggml_compat::vulkan::software_devices_allowed("1"));
  // The match is exact: "1 " with its trailing space counts as off. The cast gives the null entry
  // the same type as the literals, without which the braced list has no single element type.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "true", "yes", "1 "}) {
    EXPECT_FALSE(ggml_compat::vulkan::software_devices_allowed(off)) << (off == nullptr ? "unset" : off);
  }
}

// Drives wait_for_fence with scripted results in place of a real fence, so timeouts and device
// loss happen in a fixed order and no device is needed.
TEST(VulkanFenceWait, WaitsOnWhileTheDeviceAnswersAndStopsOnlyOnAnError) {
  struct Case {
    const char* name;
    std::vector<VkResult> waits;     // what each slice of vkWaitForFences gives
    std::vector<VkResult> statuses;  // what vkGetFenceStatus gives after each slice that ran out
    VkResult expected;
  };
  const Case cases[] = {
      {"signalled at once", {VK_SUCCESS}, {}, VK_SUCCESS},
      {"slow work",
       {VK_TIMEOUT, VK_TIMEOUT, VK_TIMEOUT, VK_SUCCESS},
       {VK_NOT_READY, VK_NOT_READY, VK_NOT_READY},
       VK_SUCCESS},
      {"signalled between the slice and the status", {VK_TIMEOUT}, {VK_SUCCESS}, VK_SUCCESS},
      {"lost while waiting", {VK_TIMEOUT, VK_ERROR_DEVICE_LOST}, {VK_NOT_READY}, VK_ERROR_DEVICE_LOST},
      {"lost when asked", {VK_TIMEOUT, VK_TIMEOUT}, {VK_NOT_READY, VK_ERROR_DEVICE_LOST}, VK_ERROR_DEVICE_LOST},
      {"out of memory", {VK_ERROR_OUT_OF_DEVICE_MEMORY}, {}, VK_ERROR_OUT_OF_DEVICE_MEMORY},
  };
  for (const Case& c : cases) {
    // These serve both as the next position in the script and as the number of calls made, which
    // the checks below compare with the script's length.
    size_t waits = 0;
    size_t statuses = 0;
    size_t asks = 0;
    const VkResult result = ggml_compat::vulkan::wait_for_fence(
        [&](uint64_t ns) {
          // The slice length handed to wait_for_fence must reach the wait call unchanged.
          EXPECT_EQ(ns, 5u);
          // Reading past the script gives an error that no case expects, so one wait too many ends
          // the loop and fails the comparison instead of spinning on timeouts.
          return waits < c.waits.size() ? c.waits[waits++] : VK_ERROR_UNKNOWN;
        },
        [&] { return statuses < c.statuses.size() ? c.statuses[statuses++] : VK_ERROR_UNKNOWN; }, 5, [&] { ++asks; });
    // For "lost when asked", the first slice runs out, the status is not ready and the caller is
    // asked; the second slice runs out and the status reports the loss. That makes two waits, two
    // statuses and one ask.
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(waits, c.waits.size()) << c.name;
    EXPECT_EQ(statuses, c.statuses.size()) << c.name;
    // The caller is asked once for every slice after which the work still ran, and at no other time.
    EXPECT_EQ(asks, static_cast<size_t>(std::count(c.statuses.begin(), c.statuses.end(), VK_NOT_READY))) << c.name;
  }
}

// Gives each test its own pair of back ends, but the device behind them belongs to the registry
// and outlives the test. A test that changes device state, such as the lost flag or the fence
// slice, has to put it back, or the tests after it inherit the change.
class VulkanDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_VULKAN_DEVICE();
    device_ = first_vulkan_device();
    vulkan_.reset(ggml_backend_dev_init(device_, nullptr));
    cpu_.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ASSERT_NE(vulkan_, nullptr);
    ASSERT_NE(cpu_, nullptr);
  }

  ggml_backend_buffer_type_t buft() const { return ggml_backend_dev_buffer_type(device_); }

  ggml_backend_dev_t device_ = nullptr;
  BackendPtr vulkan_;
  BackendPtr cpu_;
};

TEST_F(VulkanDevice, IsListedBeforeTheCpuAndDescribesItself) {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("vulkan");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(ggml_backend_dev_backend_reg(device_), reg);
  EXPECT_EQ(std::string(ggml_backend_dev_name(device_)), "Vulkan0");
  // The upper-case spelling finds the same device, so the lookup by name ignores case.
  EXPECT_EQ(ggml_backend_dev_by_name("VULKAN0"), device_);
  EXPECT_NE(std::string(ggml_backend_dev_description(device_)), "");
  const enum ggml_backend_dev_type type = ggml_backend_dev_type(device_);
  EXPECT_TRUE(type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU);
  // Starting both at zero means the check on total passes just when the call has really filled it
  // in.
  size_t free = 0, total = 0;
  ggml_backend_dev_memory(device_, &free, &total);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // Devices of the registry come before the CPU, which stays last.
  EXPECT_EQ(ggml_backend_dev_type(ggml_backend_dev_get(ggml_backend_dev_count() - 1)), GGML_BACKEND_DEVICE_TYPE_CPU);
  // The fixture's device has to be the first one listed; with another registry's devices ahead of
  // it this would fail.
  EXPECT_EQ(ggml_backend_dev_get(0), device_);
  // A GPU registry has no thread setting.
  EXPECT_EQ(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"), nullptr);
  EXPECT_EQ(std::string(ggml_backend_name(vulkan_.get())), "Vulkan0");
  EXPECT_FALSE(ggml_backend_is_cpu(vulkan_.get()));
}

TEST_F(VulkanDevice, BuffersAreDeviceMemoryThatRoundTripsBytes) {
  EXPECT_FALSE(ggml_backend_buft_is_host(buft()));
  const size_t alignment = ggml_backend_buft_get_alignment(buft());
  EXPECT_GE(alignment, 64u);
  // A power of two has a single bit set, so clearing its lowest bit leaves zero: 64 & 63 is 0,
  // while 96 & 95 is 64.
  EXPECT_EQ(alignment & (alignment - 1), 0u);
  EXPECT_TRUE(ggml_backend_dev_supports_buft(device_, buft()));
  // Since the device can't use CPU buffers, the scheduler has to copy tensors across whenever a
  // graph changes back end.
  EXPECT_FALSE(ggml_backend_dev_supports_buft(device_, ggml_backend_cpu_buffer_type()));

  // Larger than one staging piece, so transfers go in several.
  const int64_t n = (int64_t{20} << 20) + 3;
  // The last argument is no_alloc: the context holds tensor descriptions alone, and the data gets
  // its place when the buffer is allocated from buft().
  GgmlPtr ctx(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, n);
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft()));
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(ggml_backend_buffer_is_host(buffer.get()));
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // i * 131 by itself repeats every 256 bytes; the second term shifts the sequence by one each
    // 2048 bytes, so byte 0 is 0 and byte 2048 is 1, and neighbouring blocks differ.
    bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  }
  ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  std::vector<uint8_t> back(bytes.size());
  ggml_backend_tensor_get(t, back.data(), 0, back.size());
  EXPECT_TRUE(back == bytes);

  // Ranges that start and end off word boundaries.
  const uint8_t patch[5] = {1, 2, 3, 4, 5};
  // The patch covers bytes 7 to 11 and the fill bytes 13 to 18. Neither starts or ends on a
  // multiple of four, so byte 12 between them and the bytes around them must survive.
  ggml_backend_tensor_set(t, patch, 7, sizeof patch);
  ggml_backend_tensor_memset(t, 0xab, 13, 6);
  uint8_t window[16];
  ggml_backend_tensor_get(t, window, 5, sizeof window);
  // The window starts at byte 5: two old bytes, the five patched ones, old byte 12, six filled
  // ones, then old bytes 19 and 20, which makes 16.
  const uint8_t expected[16] = {bytes[5], bytes[6], 1,    2,    3,    4,    5,         bytes[12],
                                0xab,     0xab,     0xab, 0xab, 0xab, 0xab, bytes[19], bytes[20]};
  EXPECT_EQ(std::memcmp(window, expected, sizeof window), 0);

  ggml_backend_buffer_clear(buffer.get(), 0x5c);
  uint8_t last[3];
  // These bytes start at 20 MiB and are one short of a full four-byte word, so they show that the
  // clear reaches the odd tail of the tensor.
  ggml_backend_tensor_get(t, last, static_cast<size_t>(n) - 3, 3);
  EXPECT_EQ(last[0], 0x5c);
  EXPECT_EQ(last[2], 0x5c);
}

TEST_F(VulkanDevice, TensorsCopyBetweenTheCpuAndTheDeviceAndWithinIt) {
  // ggml_backend_alloc_ctx_tensors_from_buft puts the tensors of one context into one buffer type,
  // hence a context for each place. first and second share a context so that they land in the same
  // device buffer.
  GgmlPtr ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* host = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 37, 3);
  GgmlPtr device_ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* first = ggml_new_tensor_2d(device_ctx.get(), GGML_TYPE_F32, 37, 3);
  ggml_tensor* second = ggml_new_tensor_2d(device_ctx.get(), GGML_TYPE_F32, 37, 3);
  GgmlPtr back_ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* back = ggml_new_tensor_2d(back_ctx.get(), GGML_TYPE_F32, 37, 3);
  BufferPtr host_buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()));
  BufferPtr device_buffer(ggml_backend_alloc_ctx_tensors_from_buft(device_ctx.get(), buft()));
  BufferPtr back_buffer(ggml_backend_alloc_ctx_tensors_from_buft(back_ctx.get(), ggml_backend_cpu_buffer_type()));
  ASSERT_TRUE(host_buffer && device_buffer && back_buffer);

  std::vector<float> values(37 * 3);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>(i) * 0.25f - 7.0f;
  }
  ggml_backend_tensor_set(host, values.data(), 0, ggml_nbytes(host));
  ggml_backend_tensor_copy(host, first);    // CPU -> device
  ggml_backend_tensor_copy(first, second);  // device -> device, without the host
  ggml_backend_tensor_copy(second, back);   // device -> CPU
  std::vector<float> out(values.size());
  // Reading just the end of the chain is enough: back is written by nothing but the last copy, so
  // a fault in any of the three hops shows up here.
  ggml_backend_tensor_get(back, out.data(), 0, ggml_nbytes(back));
  EXPECT_EQ(out, values);
}

// x -> mul_mat(w) -> group_norm (no shader: CPU) -> + bias -> scale = out, the weights on the
// device.
struct SplitGraph {
  // The weights sit in a context of their own because they get memory right here, in the buffer
  // type under test, while x and the op results stay without memory until the scheduler places
  // them in run().
  SplitGraph(ggml_backend_buffer_type_t weights_buft)
      : weights_ctx(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true})),
        ctx(ggml_init(ggml_init_params{32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})) {
    w = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F16, 40, 9);
    bias = ggml_new_tensor_1d(weights_ctx.get(), GGML_TYPE_F32, 9);
    weights.reset(ggml_backend_alloc_ctx_tensors_from_buft(weights_ctx.get(), weights_buft));
    // Marking the buffer as weights has the scheduler prefer the back end that holds them for the
    // ops that use them, which is what pulls the product and the bias addition onto the device.
    ggml_backend_buffer_set_usage(weights.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<ggml_fp16_t> wv(40 * 9);
    for (size_t i = 0; i < wv.size(); ++i) {
      // i % 13 is unsigned, so it becomes an int before 6 is taken off; otherwise 0 - 6 would
      // wrap. The values run from -0.3 to 0.3.
      wv[i] = ggml_fp32_to_fp16(static_cast<float>(static_cast<int>(i % 13) - 6) * 0.05f);
    }
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
    const std::vector<float> bv = {0.5f, -1.0f, 0.25f, 2.0f, 0.0f, -0.75f, 1.5f, -2.5f, 0.125f};
    ggml_backend_tensor_set(bias, bv.data(), 0, ggml_nbytes(bias));

    x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 40, 6);
    ggml_set_input(x);
    // w is [40, 9] and x is [40, 6], so the product is [9, 6] and the nine bias values are
    // broadcast over its six rows.
    mm = ggml_mul_mat(ctx.get(), w, x);
    grouped = ggml_group_norm(ctx.get(), mm, 1, 1e-5f);
    ggml_tensor* biased = ggml_add(ctx.get(), grouped, bias);
    out = ggml_scale(ctx.get(), biased, 0.5f);
    // The output flag keeps the allocator from handing this memory to another node, so the result
    // can still be read after the compute.
    ggml_set_output(out);
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }

  // The order matters: the reset drops the assignments of an earlier graph, and x has no memory to
  // write to until the graph is allocated. The assignments stay in the scheduler afterwards, so a
  // test can ask where a node ran.
  std::vector<float> run(ggml_backend_sched_t sched) {
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    std::vector<float> xv(40 * 6);
    for (size_t i = 0; i < xv.size(); ++i) {
      xv[i] = static_cast<float>(static_cast<int>((i * 7) % 11) - 5) * 0.1f;
    }
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
    return result;
  }

  GgmlPtr weights_ctx;
  GgmlPtr ctx;
  BufferPtr weights;
  // These pointers aren't owned: w and bias live in weights_ctx, the rest and the graph in ctx, so
  // they are valid as long as this struct is.
  ggml_tensor* w;
  ggml_tensor* bias;
  ggml_tensor* x;
  ggml_tensor* mm;
  ggml_tensor* grouped;
  ggml_tensor* out;
  ggml_cgraph* graph;
};

TEST_F(VulkanDevice, SchedulerSplitsTheGraphAndMatchesTheCpuAlone) {
  std::vector<float> expected;
  {
    // The reference run places the weights in CPU memory and gives the scheduler the CPU alone, so
    // no node can go elsewhere.
    SplitGraph g(ggml_backend_cpu_buffer_type());
    ggml_backend_t only_cpu = cpu_.get();
    SchedPtr sched(ggml_backend_sched_new(&only_cpu, nullptr, 1, 256, false, false));
    expected = g.run(sched.get());
  }
  SplitGraph g(buft());
  EXPECT_FALSE(ggml_backend_dev_supports_op(device_, g.grouped));
  EXPECT_TRUE(ggml_backend_dev_supports_op(device_, g.mm));
  // The list is in order of priority, and the scheduler requires the CPU at its end as the
  // fallback for ops that the others refuse.
  ggml_backend_t list[2] = {vulkan_.get(), cpu_.get()};
  SchedPtr sched(ggml_backend_sched_new(list, nullptr, 2, 256, false, false));
  const std::vector<float> actual = g.run(sched.get());
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.mm), vulkan_.get());
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.grouped), cpu_.get());
  // The product runs on the device, the group norm on the CPU, and the addition goes back to the
  // device where the bias is: three splits at the least. The bound leaves the scheduler free to
  // cut further.
  EXPECT_GE(ggml_backend_sched_get_n_splits(sched.get()), 3);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // The absolute part covers results near zero, the relative part larger ones: for an expected
    // 2.0 the allowed difference is 3e-4.
    EXPECT_NEAR(actual[i], expected[i], 1e-4 + 1e-4 * std::abs(expected[i])) << "element " << i;
  }
}

TEST_F(VulkanDevice, AnUnsupportedNodeFailsADirectComputeWithoutCrashing) {
  GgmlPtr ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 10);
  ggml_tensor* out = ggml_group_norm(ctx.get(), a, 1, 1e-5f);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, out);
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), vulkan_.get()));
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(ggml_backend_supports_op(vulkan_.get(), out));
  // A direct compute has no scheduler to pass the node to the CPU, so the back end itself must
  // turn it down with a status.
  EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), graph), GGML_STATUS_FAILED);
}

TEST_F(VulkanDevice, AnImpossibleAllocationGivesNullAndTheDeviceGoesOn) {
  // 2^52 bytes are 4 PiB, beyond what a device can provide.
  EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft(), size_t{1} << 52), nullptr);
  const size_t max = ggml_backend_buft_get_max_size(buft());
  // With no stated limit max is SIZE_MAX, and adding one would wrap to zero and ask for an empty
  // buffer instead of one too large.
  if (max < SIZE_MAX) {
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft(), max + 1), nullptr);
  }
  BufferPtr small(ggml_backend_buft_alloc_buffer(buft(), 256));
  ASSERT_NE(small, nullptr);
  // Clearing the new buffer puts it to use, so the test covers more than the allocation succeeding
  // after the refused ones.
  ggml_backend_buffer_clear(small.get(), 7);
}

TEST_F(VulkanDevice, ALostDeviceFailsItsWorkInsteadOfAborting) {
  GgmlPtr ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 10);
  ggml_tensor* out = ggml_scale(ctx.get(), a, 2.0f);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, out);
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), vulkan_.get()));
  ASSERT_NE(buffer, nullptr);
  const std::vector<float> values(10, 3.0f);
  ggml_backend_tensor_set(a, values.data(), 0, ggml_nbytes(a));

  // This sets the device's lost flag by hand; compute, allocation, creating a back end and reading
  // each have to answer in their own way while it is set.
  ggml_compat_vulkan_set_device_lost(device_, true);
  EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), graph), GGML_STATUS_FAILED);
  EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft(), 1024), nullptr);
  EXPECT_EQ(ggml_backend_dev_init(device_, nullptr), nullptr);
  // The -1 fill tells a read that wrote zeros from one that left the destination alone.
  std::vector<float> read(10, -1.0f);
  ggml_backend_tensor_get(a, read.data(), 0, ggml_nbytes(a));
  EXPECT_EQ(read, std::vector<float>(10, 0.0f));  // zeros, never stale memory
  ggml_compat_vulkan_set_device_lost(device_, false);

  // With the flag cleared, the same back end and buffer work again, and a still holds its 3.0, so
  // the zeros read above came from the read and not from the tensor: 3 * 2 = 6.
  EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), graph), GGML_STATUS_SUCCESS);
  ggml_backend_tensor_get(out, read.data(), 0, ggml_nbytes(out));
  EXPECT_EQ(read, std::vector<float>(10, 6.0f));
}

// A product and a long chain of element-wise nodes after it: more nodes than one submission takes.
struct LongGraph {
  // Builds the graph, allocates it on the given back end and fills the inputs, so two instances on
  // different back ends hold the same problem and can be compared.
  explicit LongGraph(ggml_backend_t backend)
      : ctx(ggml_init(
            ggml_init_params{700 * ggml_tensor_overhead() + ggml_graph_overhead_custom(1024, false), nullptr, true})) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 96, 80);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 96, 70);
    ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
    for (int i = 0; i < 300; ++i) {
      // Halving and doubling take turns, so the 300 steps cancel in pairs and the last node ends
      // with the values of the product.
      y = ggml_scale(ctx.get(), y, i % 2 == 0 ? 0.5f : 2.0f);
    }
    out = y;
    graph = ggml_new_graph_custom(ctx.get(), 1024, false);
    ggml_build_forward_expand(graph, out);
    // Each node gets memory of its own here, with no reuse between nodes as a graph allocator
    // would do, so the product can still be read or preset after later nodes are built on it.
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    std::vector<float> wv(96 * 80);
    std::vector<float> xv(96 * 70);
    // w holds multiples of 1/8 and x multiples of 1/2, both within -1 to 1. A sum of 96 products
    // is then a multiple of 1/16 no larger than 96, which a float holds exactly whatever the order
    // of summation.
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.125f;
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.5f;
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  }

  std::vector<float> result() const {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, ggml_nbytes(out));
    return v;
  }

  GgmlPtr ctx;
  BufferPtr buffer;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};

TEST_F(VulkanDevice, WaitsThatRunOutKeepWaitingAndTheGraphGivesTheCpuResult) {
  LongGraph on_cpu(cpu_.get());
  ASSERT_EQ(ggml_backend_graph_compute(cpu_.get(), on_cpu.graph), GGML_STATUS_SUCCESS);
  LongGraph on_device(vulkan_.get());
  ASSERT_NE(on_device.buffer, nullptr);
  // Every slice of every wait runs out before the device is done: a slow device, not a lost one.
  ggml_compat_vulkan_set_fence_slice(device_, 1);
  LogCapture log;
  const ggml_status status = ggml_backend_graph_compute(vulkan_.get(), on_device.graph);
  // The slice goes back to normal before the first ASSERT, which would leave the test at once and
  // keep the 1 ns slice on the shared device.
  ggml_compat_vulkan_set_fence_slice(device_, ggml_compat::vulkan::kFenceSliceNs);
  ASSERT_EQ(status, GGML_STATUS_SUCCESS) << log.text;
  EXPECT_EQ(log.text.find("lost"), std::string::npos) << log.text;
  EXPECT_EQ(on_device.result(), on_cpu.result());  // products of eighths: exact in any order
}

// An abort callback that says stop once, at its `stop_at`-th ask (never for 0), as one that
// reports a request made between two asks.
struct AbortOnce {
  static bool ask(void* data) {
    auto* self = static_cast<AbortOnce*>(data);
    // The count goes up before the comparison, so stop_at 1 stops at the first ask and 0 is never
    // matched. Equality rather than >= means that a further ask is told to go on.
    return ++self->asks == self->stop_at;
  }
  int stop_at = 0;
  int asks = 0;
};

TEST_F(VulkanDevice, AnAbortStopsTheGraphAfterTheWorkInFlightAndTheBackEndGoesOn) {
  // The setter isn't part of the general back end interface, so it is looked up by name in the
  // device's registry and cast to its type.
  auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(device_), "ggml_backend_set_abort_callback"));
  ASSERT_NE(set_abort, nullptr);
  LongGraph on_cpu(cpu_.get());
  ASSERT_EQ(ggml_backend_graph_compute(cpu_.get(), on_cpu.graph), GGML_STATUS_SUCCESS);
  LongGraph on_device(vulkan_.get());
  ASSERT_NE(on_device.buffer, nullptr);
  ggml_tensor* product = ggml_graph_node(on_device.graph, 0);  // in the first submission
  ASSERT_EQ(product->op, GGML_OP_MUL_MAT);
  auto product_of = [](const LongGraph& g) {
    const ggml_tensor* t = ggml_graph_node(g.graph, 0);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
  };
  struct Case {
    const char* name;
    int stop_at;
    bool product_done;  // the first submission ran before the stop
  };
  // With 1 ns slices every wait runs out, so the second ask comes while the first submission runs
  // (or, on a device that beats the slice, just before the second): an ask that must be heeded.
  const Case cases[] = {{"stop before the first submission", 1, false},
                        {"stop while the first submission runs", 2, true}};
  // One vector serves for both tensors because the element-wise chain keeps the product's shape,
  // 80 by 70. A tensor that still equals it after a run was not written.
  const std::vector<float> untouched(static_cast<size_t>(ggml_nelements(on_device.out)), -7.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The complete run at the end of each pass fills both tensors, so they are set back before the
    // next case.
    ggml_backend_tensor_set(product, untouched.data(), 0, ggml_nbytes(product));
    ggml_backend_tensor_set(on_device.out, untouched.data(), 0, ggml_nbytes(on_device.out));
    AbortOnce abort{c.stop_at};
    set_abort(vulkan_.get(), &AbortOnce::ask, &abort);
    ggml_compat_vulkan_set_fence_slice(device_, 1);
    LogCapture log;
    const ggml_status status = ggml_backend_graph_compute(vulkan_.get(), on_device.graph);
    ggml_compat_vulkan_set_fence_slice(device_, ggml_compat::vulkan::kFenceSliceNs);
    // The back end keeps a pointer to abort, which goes out of scope with this pass, so the
    // callback is removed before any check can leave the loop.
    set_abort(vulkan_.get(), nullptr, nullptr);
    EXPECT_EQ(status, GGML_STATUS_ABORTED) << log.text;
    EXPECT_EQ(log.text.find("lost"), std::string::npos) << log.text;
    EXPECT_EQ(abort.asks, c.stop_at);          // not asked again once it said stop
    EXPECT_EQ(on_device.result(), untouched);  // the last submission never went to the device
    if (c.product_done) {
      // The stopped graph still holds a finished product: work already submitted is waited for,
      // not dropped halfway.
      EXPECT_EQ(product_of(on_device), product_of(on_cpu));
    } else {
      EXPECT_EQ(product_of(on_device), untouched);
    }
    // The same back end computes the whole graph next time.
    ASSERT_EQ(ggml_backend_graph_compute(vulkan_.get(), on_device.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(on_device.result(), on_cpu.result());
  }
  // A callback that never says stop is asked before each submission at least, and the graph is whole.
  AbortOnce never;
  // stop_at is left at 0 here, so the callback just counts how often it is asked.
  set_abort(vulkan_.get(), &AbortOnce::ask, &never);
  // The earlier complete run left the right answer in out; overwriting it makes the comparison
  // below depend on this run.
  ggml_backend_tensor_set(on_device.out, untouched.data(), 0, ggml_nbytes(on_device.out));
  EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), on_device.graph), GGML_STATUS_SUCCESS);
  set_abort(vulkan_.get(), nullptr, nullptr);
  EXPECT_GE(never.asks, 2);
  EXPECT_EQ(on_device.result(), on_cpu.result());
}

TEST_F(VulkanDevice, ALossReportedByTheDriverFailsTheRunWithItsMessageAndFreesCleanly) {
  // Held by pointer so that the graph and its buffer can be freed in the middle of the test, while
  // the device is still lost.
  auto on_device = std::make_unique<LongGraph>(vulkan_.get());
  ASSERT_NE(on_device->buffer, nullptr);
  {
    LogCapture log;
    ggml_compat_vulkan_lose_at_next_wait(device_);
    EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), on_device->graph), GGML_STATUS_FAILED);
    EXPECT_NE(log.text.find("is lost"), std::string::npos) << log.text;
    // -4 is VK_ERROR_DEVICE_LOST, so the message has to carry the driver's own code.
    EXPECT_NE(log.text.find("VkResult -4"), std::string::npos) << log.text;
    // Later work fails too, and what the run held is freed without touching the lost device.
    EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), on_device->graph), GGML_STATUS_FAILED);
    // The buffer goes before the back end it was allocated through, both while the loss is still
    // in force.
    on_device.reset();
    vulkan_.reset();
  }
  ggml_compat_vulkan_set_device_lost(device_, false);
  // The flag has to be cleared first, since a lost device gives null here; the fixture's old back
  // end is gone, so the rest of the test needs this new one.
  vulkan_.reset(ggml_backend_dev_init(device_, nullptr));
  ASSERT_NE(vulkan_, nullptr);
  LongGraph again(vulkan_.get());
  EXPECT_EQ(ggml_backend_graph_compute(vulkan_.get(), again.graph), GGML_STATUS_SUCCESS);
}

}  // namespace
