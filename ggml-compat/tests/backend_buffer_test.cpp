// Buffers, raw tensor access and the allocation of a context's tensors.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/huge_page_advice.h"
#include "ggml-compat/tests/helpers/owned_handles.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// Holds tensor headers only, with no_alloc set: data stays null until a buffer is assigned.
GgmlPtr no_alloc_context(int n_tensors = 16) {
  return GgmlPtr(ggml_init(ggml_init_params{static_cast<size_t>(n_tensors) * ggml_tensor_overhead(), nullptr, true}));
}

// Lets a test take a buffer type from a fake device next to the CPU's, and clears the fake
// registrations after each test so that no later test sees them.
class BackendBuffer : public ::testing::Test {
 protected:
  void TearDown() override { ggml_fake_devices::reset(); }

  // Each call registers another device under a new name, BufferFake0, then BufferFake1, and points
  // fake_ at the latest, so statistics read through fake_ belong to the last call. The default of
  // SIZE_MAX leaves the buffer size unlimited.
  ggml_backend_buffer_type_t fake_buft(size_t max_buffer_size = SIZE_MAX) {
    ggml_fake_devices::DeviceConfig config;
    config.name = "BufferFake" + std::to_string(fake_count_++);
    config.registry_name = "BufferFake";
    config.max_buffer_size = max_buffer_size;
    fake_ = ggml_fake_devices::register_device(config);
    return ggml_backend_dev_buffer_type(fake_);
  }

  ggml_backend_dev_t fake_ = nullptr;
  int fake_count_ = 0;
};

TEST_F(BackendBuffer, CpuBufferTypeGivesAlignedHostMemory) {
  ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
  EXPECT_STREQ(ggml_backend_buft_name(cpu), "CPU");
  EXPECT_EQ(ggml_backend_buft_get_alignment(cpu), 32u);
  EXPECT_EQ(ggml_backend_buft_get_max_size(cpu), SIZE_MAX);
  EXPECT_TRUE(ggml_backend_buft_is_host(cpu));
  EXPECT_EQ(ggml_backend_buft_get_device(cpu), ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));

  // 100 is no multiple of the alignment: the reported size stays what was asked for, while the
  // base is on a 32-byte boundary.
  BufferPtr buffer(ggml_backend_buft_alloc_buffer(cpu, 100));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_size(buffer.get()), 100u);
  EXPECT_STREQ(ggml_backend_buffer_name(buffer.get()), "CPU");
  EXPECT_TRUE(ggml_backend_buffer_is_host(buffer.get()));
  EXPECT_EQ(ggml_backend_buffer_get_type(buffer.get()), cpu);
  EXPECT_EQ(ggml_backend_buffer_get_alignment(buffer.get()), 32u);
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer.get()));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 32, 0u);
  ggml_backend_buffer_clear(buffer.get(), 0x5A);
  EXPECT_TRUE(std::all_of(base, base + 100, [](uint8_t b) { return b == 0x5A; }));

  EXPECT_EQ(ggml_backend_buffer_get_usage(buffer.get()), GGML_BACKEND_BUFFER_USAGE_ANY);
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  EXPECT_EQ(ggml_backend_buffer_get_usage(buffer.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
}

// Whether the mapping holding `address` is advised for huge pages ("hg" in its smaps flags).
using ggml_test::advised_for_huge_pages;

// A block of 2 MiB or more lands on whole huge pages, whatever the process allocated before it, and
// is not advised for them before anything touched it (each first fault would clear a 2 MiB page).
TEST_F(BackendBuffer, LargeHostBlocksStartOnHugePagesNotYetAdvised) {
  constexpr size_t kHuge = size_t{2} << 20;
  struct Case {
    const char* name;
    size_t bytes;
    std::function<std::pair<GgmlPtr, BufferPtr>(size_t)> make;  // one of the two holds the block
  };
  // no_alloc is false here, so ggml_init takes a pool of this size itself, and that pool is the
  // block under test.
  const auto context = [](size_t bytes) {
    return std::pair{GgmlPtr(ggml_init(ggml_init_params{bytes, nullptr, false})), BufferPtr()};
  };
  const auto cpu_buffer = [](size_t bytes) {
    return std::pair{GgmlPtr(), BufferPtr(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), bytes))};
  };
  const Case cases[] = {
      {"context of exactly 2 MiB", kHuge, context},
      {"context of 5 MiB and a bit", 5 * kHuge / 2 + 96, context},
      {"CPU buffer of 2 MiB", kHuge, cpu_buffer},
      {"CPU buffer of 7 MiB and a bit", 7 * kHuge / 2 + 32, cpu_buffer},
  };
  // Kept alive through the loop so that the heap cannot reuse the space; the first block is
  // 2097152 / 3 + 40 = 699090 bytes, which shifts what is allocated after it.
  std::vector<std::unique_ptr<char[]>> clutter;  // earlier allocations of odd sizes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clutter.emplace_back(new char[c.bytes / 3 + 40]);
    auto [ctx, buffer] = c.make(c.bytes);
    const void* base = ctx ? ggml_get_mem_buffer(ctx.get()) : ggml_backend_buffer_get_base(buffer.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % kHuge, 0u);
    EXPECT_FALSE(advised_for_huge_pages(base));
    // The last byte can lie in another mapping than the first, so both ends are looked up. The
    // test itself writes nothing to the block before asking.
    EXPECT_FALSE(advised_for_huge_pages(static_cast<const char*>(base) + c.bytes - 1));
  }
}

// An empty buffer is a real object with size 0 and a null base, not a null handle, so callers can
// tell it from a failed allocation. Clearing it must cope with the null base, and freeing a null
// handle must do nothing.
TEST_F(BackendBuffer, ZeroSizeAllocationGivesAnEmptyBuffer) {
  for (ggml_backend_buffer_type_t buft : {ggml_backend_cpu_buffer_type(), fake_buft()}) {
    BufferPtr buffer(ggml_backend_buft_alloc_buffer(buft, 0));
    ASSERT_NE(buffer, nullptr) << ggml_backend_buft_name(buft);
    EXPECT_EQ(ggml_backend_buffer_get_size(buffer.get()), 0u);
    EXPECT_EQ(ggml_backend_buffer_get_base(buffer.get()), nullptr);
    EXPECT_STREQ(ggml_backend_buffer_name(buffer.get()), ggml_backend_buft_name(buft));
    ggml_backend_buffer_clear(buffer.get(), 1);
  }
  ggml_backend_buffer_free(nullptr);
}

TEST_F(BackendBuffer, WrappedHostMemoryIsUsedInPlaceAndNotFreed) {
  alignas(32) uint8_t memory[256] = {};
  {
    // The inner scope frees the buffer before the final checks, which read the array directly.
    BufferPtr buffer(ggml_backend_cpu_buffer_from_ptr(memory, sizeof memory));
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(ggml_backend_buffer_name(buffer.get()), "CPU_Mapped");
    EXPECT_EQ(ggml_backend_buffer_get_base(buffer.get()), memory);
    EXPECT_TRUE(ggml_backend_buffer_is_host(buffer.get()));
    // Fills all 256 bytes; the tensor then overwrites the first 16, so byte 100 must still be 7 at
    // the end.
    ggml_backend_buffer_clear(buffer.get(), 7);

    GgmlPtr ctx = no_alloc_context();
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4);
    ggml_tallocr talloc = ggml_tallocr_new(buffer.get());
    ggml_tallocr_alloc(&talloc, t);
    EXPECT_EQ(t->data, memory);
    const int32_t values[4] = {1, 2, 3, 4};
    ggml_backend_tensor_set(t, values, 0, sizeof values);
  }
  int32_t first = 0;
  std::memcpy(&first, memory, sizeof first);
  EXPECT_EQ(first, 1);  // still our memory after the buffer is gone
  EXPECT_EQ(memory[100], 7);
}

TEST_F(BackendBuffer, TensorSetAndGetHonourOffsetsOnEveryBufferKind) {
  for (ggml_backend_buffer_type_t buft : {ggml_backend_cpu_buffer_type(), fake_buft()}) {
    SCOPED_TRACE(ggml_backend_buft_name(buft));
    GgmlPtr ctx = no_alloc_context();
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
    // A view of row 1, elements 4 to 7 of t. It gets no memory of its own: its address is t's plus
    // nb[1], 16 bytes.
    ggml_tensor* row1 = ggml_view_1d(ctx.get(), t, 4, t->nb[1]);
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(row1->buffer, buffer.get());
    EXPECT_EQ(static_cast<uint8_t*>(row1->data), static_cast<uint8_t*>(t->data) + t->nb[1]);

    std::vector<float> values(12);
    std::iota(values.begin(), values.end(), 1.0f);
    ggml_backend_tensor_set(t, values.data(), 0, sizeof(float) * 12);
    const float patch[2] = {-1.0f, -2.0f};
    ggml_backend_tensor_set(t, patch, 5 * sizeof(float), sizeof patch);  // elements 5 and 6
    const float through_view[1] = {-9.0f};
    // Offsets count from the view's start: 3 floats into row1 is element 4 + 3 = 7 of t.
    ggml_backend_tensor_set(row1, through_view, 3 * sizeof(float), sizeof(float));  // element 7

    std::vector<float> back(12);
    // Reading through t shows that the write through the view reached the same memory, and that
    // the other nine elements kept their values.
    ggml_backend_tensor_get(t, back.data(), 0, sizeof(float) * 12);
    std::vector<float> expected = values;
    expected[5] = -1.0f;
    expected[6] = -2.0f;
    expected[7] = -9.0f;
    EXPECT_EQ(back, expected);
    float middle[2] = {};
    ggml_backend_tensor_get(row1, middle, sizeof(float), sizeof middle);
    EXPECT_EQ(middle[0], -1.0f);
    EXPECT_EQ(middle[1], -2.0f);

    // The arguments are value, offset and size in bytes, so this clears elements 0 and 1.
    ggml_backend_tensor_memset(t, 0, 0, 2 * sizeof(float));
    ggml_backend_tensor_get(t, back.data(), 0, sizeof(float) * 2);
    EXPECT_EQ(back[0], 0.0f);
    EXPECT_EQ(back[1], 0.0f);
    ggml_backend_tensor_set(t, nullptr, 0, 0);  // size 0 does nothing
  }
}

TEST_F(BackendBuffer, TensorCopyWorksBetweenHostAndDeviceBuffers) {
  GgmlPtr host_ctx = no_alloc_context();
  GgmlPtr device_ctx = no_alloc_context();
  ggml_tensor* host = ggml_new_tensor_1d(host_ctx.get(), GGML_TYPE_F32, 6);
  ggml_tensor* device = ggml_new_tensor_1d(device_ctx.get(), GGML_TYPE_F32, 6);
  ggml_tensor* host_again = ggml_new_tensor_1d(host_ctx.get(), GGML_TYPE_F32, 6);
  BufferPtr host_buffer(ggml_backend_alloc_ctx_tensors_from_buft(host_ctx.get(), ggml_backend_cpu_buffer_type()));
  BufferPtr device_buffer(ggml_backend_alloc_ctx_tensors_from_buft(device_ctx.get(), fake_buft()));
  ASSERT_NE(host_buffer, nullptr);
  ASSERT_NE(device_buffer, nullptr);
  const float values[6] = {1, -2, 3, -4, 5, -6};
  ggml_backend_tensor_set(host, values, 0, sizeof values);

  ggml_backend_tensor_copy(host, device);
  ggml_backend_tensor_copy(device, host_again);
  float back[6] = {};
  ggml_backend_tensor_get(host_again, back, 0, sizeof back);
  EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
  // fake_ is the device fake_buft() registered above. Each copy crosses its memory once, so 24
  // bytes are counted each way; the set and get on host tensors must not count.
  const ggml_fake_devices::DeviceStats stats = ggml_fake_devices::stats(fake_);
  EXPECT_EQ(stats.bytes_written, sizeof values);
  EXPECT_EQ(stats.bytes_read, sizeof values);
}

// With the CPU's alignment of 32 the five tensors take 12, 68, 4, 256 and 20 bytes, padded to 32,
// 96, 32, 256 and 32: offsets 0, 32, 128, 160 and 416, and 448 bytes in all.
TEST_F(BackendBuffer, ContextTensorsArePackedInCreationOrderAtAlignedOffsets) {
  for (ggml_backend_buffer_type_t buft : {ggml_backend_cpu_buffer_type(), fake_buft()}) {
    SCOPED_TRACE(ggml_backend_buft_name(buft));
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    GgmlPtr ctx = no_alloc_context();
    std::vector<ggml_tensor*> tensors;
    for (int64_t n : {3, 17, 1, 64, 5}) {
      tensors.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n));
    }
    // A view adds nothing to the total; it must land 2 floats, 8 bytes, into tensors[1].
    ggml_tensor* view = ggml_view_1d(ctx.get(), tensors[1], 4, 2 * sizeof(float));
    // Asked for while the tensors still lack memory, so that it can be checked against the buffer
    // made next.
    const size_t expected_size = ggml_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft);
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_size(buffer.get()), expected_size);

    auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer.get()));
    size_t offset = 0;
    for (ggml_tensor* t : tensors) {
      EXPECT_EQ(t->buffer, buffer.get());
      EXPECT_EQ(static_cast<uint8_t*>(t->data), base + offset) << t->ne[0];
      offset += (ggml_nbytes(t) + alignment - 1) / alignment * alignment;
    }
    EXPECT_EQ(offset, expected_size);
    EXPECT_EQ(static_cast<uint8_t*>(view->data), static_cast<uint8_t*>(tensors[1]->data) + 8);

    // Everything has memory now: a second call has nothing to do.
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft), nullptr);
  }
}

// A tensor of shape 0 x 5 has no bytes, so null comes back although nothing went wrong. Null alone
// therefore does not tell a caller that the allocation failed.
TEST_F(BackendBuffer, ContextOfEmptyTensorsNeedsNoBuffer) {
  GgmlPtr ctx = no_alloc_context();
  ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 0, 5);
  EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), ggml_backend_cpu_buffer_type()), 0u);
  EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()), nullptr);
}

TEST_F(BackendBuffer, MaximumBufferSizeSplitsTheContextOverSeveralBuffers) {
  // Five padded tensors of 128 bytes against a limit of 256 need three parts, holding 256, 256 and
  // 128 bytes. The returned handle stands for all of them and reports the sum, 640, while each
  // tensor points at its own part.
  ggml_backend_buffer_type_t buft = fake_buft(256);
  GgmlPtr ctx = no_alloc_context();
  std::vector<ggml_tensor*> tensors;
  for (int i = 0; i < 5; ++i) {
    tensors.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 30));  // 120 bytes, 128 padded
  }
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_size(buffer.get()), 5u * 128u);
  // Two tensors per 256-byte part, the fifth alone.
  EXPECT_EQ(tensors[0]->buffer, tensors[1]->buffer);
  EXPECT_NE(tensors[1]->buffer, tensors[2]->buffer);
  EXPECT_NE(tensors[3]->buffer, tensors[4]->buffer);
  for (ggml_tensor* t : tensors) {
    EXPECT_LE(ggml_backend_buffer_get_size(t->buffer), 256u);
  }
  // Set on the returned handle, the usage has to reach each part, since tensors refer to the parts
  // and not to the handle.
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  for (ggml_tensor* t : tensors) {
    EXPECT_EQ(ggml_backend_buffer_get_usage(t->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  const float value = 4.5f;
  ggml_backend_tensor_set(tensors[4], &value, 0, sizeof value);
  float back = 0;
  ggml_backend_tensor_get(tensors[4], &back, 0, sizeof back);
  EXPECT_EQ(back, 4.5f);

  GgmlPtr too_big = no_alloc_context();
  // Splitting works between tensors, not within one, so a single tensor over the limit makes the
  // whole call fail.
  ggml_new_tensor_1d(too_big.get(), GGML_TYPE_F32, 100);  // 400 bytes > 256
  EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(too_big.get(), buft), nullptr);
}

TEST_F(BackendBuffer, LinearAllocatorPlacesTensorsAtAlignedOffsets) {
  // 96 bytes are three alignment units: a takes one for its 5 bytes, b two for its 40, and the 33
  // bytes of c find nothing left.
  BufferPtr buffer(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 96));
  GgmlPtr ctx = no_alloc_context();
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, 5);
  ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, 40);
  ggml_tensor* c = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, 33);
  ggml_tallocr talloc = ggml_tallocr_new(buffer.get());
  EXPECT_EQ(ggml_tallocr_alloc(&talloc, a), GGML_STATUS_SUCCESS);
  EXPECT_EQ(ggml_tallocr_alloc(&talloc, b), GGML_STATUS_SUCCESS);
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer.get()));
  EXPECT_EQ(a->data, base);
  EXPECT_EQ(b->data, base + 32);
  // Death tests run their statement in a child process. The threadsafe style starts the test
  // program anew for it, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ggml_tallocr_alloc(&talloc, c), "not enough space");
}

TEST_F(BackendBuffer, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GgmlPtr ctx = no_alloc_context();
  ggml_tensor* unallocated = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  float value = 0;
  // Even a write of 0 bytes aborts when the tensor has no buffer, so a zero size does not excuse a
  // missing allocation.
  EXPECT_DEATH(ggml_backend_tensor_set(unallocated, &value, 0, 0), "buffer not set");

  GgmlPtr other = no_alloc_context();
  ggml_tensor* allocated = ggml_new_tensor_1d(other.get(), GGML_TYPE_F32, 4);
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(other.get(), ggml_backend_cpu_buffer_type()));
  float four[4] = {};
  // The tensor has 16 bytes. Offset 4 plus 16 ends at 20, past the end, though the size alone
  // would fit; the read below starts past the end, at 17.
  EXPECT_DEATH(ggml_backend_tensor_set(allocated, four, 4, sizeof four), "out of bounds");
  EXPECT_DEATH(ggml_backend_tensor_get(allocated, four, 17, 1), "out of bounds");
  EXPECT_DEATH(ggml_backend_tensor_get(allocated, nullptr, 0, 4), "");
  // The context has no_alloc false, which this function refuses. It is created inside the death
  // test's child process, so nothing is left to free here.
  EXPECT_DEATH(ggml_backend_alloc_ctx_tensors_from_buft(ggml_init(ggml_init_params{1024, nullptr, false}),
                                                        ggml_backend_cpu_buffer_type()),
               "no_alloc");
}

}  // namespace
