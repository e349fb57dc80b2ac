// Contexts and tensor creation: memory accounting, allocation modes, iteration, names, flags.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

// Pins the field offsets for 64-bit pointers, since code compiled against this layout reads the
// fields directly. They follow from the sizes: 64 bytes of op_params from 84 end at flags, 148;
// ten source pointers from 152 end at view_src, 232; the 64-byte name from 256 ends at extra, 320.
// Eight more bytes follow extra, giving 336.
TEST(CoreContext, TensorStructKeepsTheBinaryLayout) {
  EXPECT_EQ(sizeof(ggml_tensor), 336u);
  EXPECT_EQ(offsetof(ggml_tensor, buffer), 8u);
  EXPECT_EQ(offsetof(ggml_tensor, ne), 16u);
  EXPECT_EQ(offsetof(ggml_tensor, nb), 48u);
  EXPECT_EQ(offsetof(ggml_tensor, op), 80u);
  EXPECT_EQ(offsetof(ggml_tensor, op_params), 84u);
  EXPECT_EQ(offsetof(ggml_tensor, flags), 148u);
  EXPECT_EQ(offsetof(ggml_tensor, src), 152u);
  EXPECT_EQ(offsetof(ggml_tensor, view_src), 232u);
  EXPECT_EQ(offsetof(ggml_tensor, view_offs), 240u);
  EXPECT_EQ(offsetof(ggml_tensor, data), 248u);
  EXPECT_EQ(offsetof(ggml_tensor, name), 256u);
  EXPECT_EQ(offsetof(ggml_tensor, extra), 320u);
  EXPECT_EQ(sizeof(ggml_init_params), 24u);
  EXPECT_EQ(sizeof(ggml_type_traits), 56u);
  EXPECT_EQ(sizeof(ggml_threadpool_params), 528u);
}

// These numbers have to stay fixed, so a new enum entry must not shift the existing ones. The two
// COUNT rows pin the size of their enums as well.
TEST(CoreContext, EnumValuesMatchTheFileFormat) {
  struct Case {
    int actual;
    int expected;
    const char* name;
  } cases[] = {
      {GGML_TYPE_Q4_0, 2, "Q4_0"},
      {GGML_TYPE_Q8_0, 8, "Q8_0"},
      {GGML_TYPE_Q6_K, 14, "Q6_K"},
      {GGML_TYPE_I32, 26, "I32"},
      {GGML_TYPE_BF16, 30, "BF16"},
      {GGML_TYPE_COUNT, 43, "TYPE_COUNT"},
      {GGML_OP_ADD, 2, "ADD"},
      {GGML_OP_MUL_MAT, 29, "MUL_MAT"},
      {GGML_OP_SOFT_MAX, 46, "SOFT_MAX"},
      {GGML_OP_FLASH_ATTN_EXT, 74, "FA"},
      {GGML_OP_UNARY, 91, "UNARY"},
      {GGML_OP_GLU, 100, "GLU"},
      {GGML_OP_COUNT, 101, "OP_COUNT"},
      {GGML_UNARY_OP_GELU_ERF, 16, "GELU_ERF"},
      {GGML_STATUS_ALLOC_FAILED, -2, "ALLOC_FAILED"},
      {GGML_PREC_F32, 10, "PREC_F32"},
  };
  // The name is printed with a failure because all rows share one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(CoreContext, ObjectsTakeTheAdvertisedOverhead) {
  // a no_alloc context sized n * overhead holds exactly n tensors
  ContextPtr ctx = make_context(3 * ggml_tensor_overhead(), true);
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < 3; ++i) {
    // Each tensor describes 4,000,000 bytes of data, far more than the context holds. It fits
    // because only the header is stored, which the null data and buffer confirm.
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 1000, 1000);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(t->buffer, nullptr);
  }
  EXPECT_EQ(ggml_used_mem(ctx.get()), 3 * ggml_tensor_overhead());
}

TEST(CoreContext, AllocatingContextPlacesAlignedDataAfterEachTensor) {
  ContextPtr ctx = make_context(1 << 16, false);
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 3);  // 6 bytes, padded
  ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 5);
  ASSERT_NE(a->data, nullptr);
  ASSERT_NE(b->data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % GGML_MEM_ALIGN, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % GGML_MEM_ALIGN, 0u);
  // Data is padded to 16 bytes: the 6 bytes of a take 16 and the 20 bytes of b take 32. The
  // maximum tensor size below is reported without padding, hence 20.
  EXPECT_EQ(ggml_used_mem(ctx.get()), 2 * ggml_tensor_overhead() + 16 + 32);
  EXPECT_EQ(ggml_get_max_tensor_size(ctx.get()), 20u);
}

// After a reset the next tensor lands at the same address as the first one. The empty name shows
// that its header is initialised afresh and nothing of the old tensor remains. Pointers from
// before the reset must no longer be used as the old tensors.
TEST(CoreContext, ResetForgetsObjectsAndReusesMemory) {
  ContextPtr ctx = make_context(1 << 16, false);
  ggml_tensor* first = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  ggml_set_name(first, "first");
  ggml_reset(ctx.get());
  EXPECT_EQ(ggml_used_mem(ctx.get()), 0u);
  EXPECT_EQ(ggml_get_first_tensor(ctx.get()), nullptr);
  ggml_tensor* again = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again->name, "");
  // Both calls must accept null and do nothing.
  ggml_reset(nullptr);
  ggml_free(nullptr);
}

TEST(CoreContext, CallerBufferIsUsedAndNotFreed) {
  // Static storage must not be handed to a deallocator, so ggml_free may release only what the
  // context itself allocated.
  alignas(64) static unsigned char memory[8192];
  ggml_init_params params{sizeof memory, memory, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ggml_get_mem_buffer(ctx), memory);
  EXPECT_EQ(ggml_get_mem_size(ctx), sizeof memory);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  // Strictly greater, because the tensor's header comes before its data in the buffer.
  EXPECT_GT(static_cast<unsigned char*>(t->data), memory);
  EXPECT_LT(static_cast<unsigned char*>(t->data), memory + sizeof memory);
  ggml_free(ctx);
}

TEST(CoreContext, IterationSkipsGraphsAndFindsByName) {
  ContextPtr ctx = make_context(4 << 20, true);
  ggml_tensor* a = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "a");
  // The graph is an object in the same context, placed between a and b. Walking the tensors from a
  // must step over it.
  ggml_new_graph(ctx.get());
  ggml_tensor* b = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "b");
  ggml_tensor* c = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "b");
  EXPECT_EQ(ggml_get_first_tensor(ctx.get()), a);
  EXPECT_EQ(ggml_get_next_tensor(ctx.get(), a), b);
  EXPECT_EQ(ggml_get_next_tensor(ctx.get(), b), c);
  EXPECT_EQ(ggml_get_next_tensor(ctx.get(), c), nullptr);
  EXPECT_EQ(ggml_get_tensor(ctx.get(), "b"), b);  // the first of equal names
  EXPECT_EQ(ggml_get_tensor(ctx.get(), "missing"), nullptr);
}

TEST(CoreContext, NamesAreTruncatedAndFormatted) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
  const std::string long_name(100, 'x');
  ggml_set_name(t, long_name.c_str());
  // The name field has 64 bytes including the terminator, so 63 characters remain. The formatting
  // function is held to the same limit at the end of the test.
  EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
  ggml_format_name(t, "blk.%d.%s", 7, "attn");
  EXPECT_STREQ(t->name, "blk.7.attn");
  // A view takes its source's name at the time it is created, with " (view)" added.
  ggml_tensor* v = ggml_view_tensor(ctx.get(), t);
  EXPECT_STREQ(v->name, "blk.7.attn (view)");
  ggml_format_name(t, "%s%s", long_name.c_str(), "tail");
  EXPECT_EQ(std::string(t->name), std::string(63, 'x'));
}

TEST(CoreContext, OutputFlagFollowsTheViewChain) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* base = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 4);
  // The view starts 16 bytes, or four floats, into a reshape of base. Marking it as output must
  // also mark base, which owns the memory, so that memory is kept for the result.
  ggml_tensor* view = ggml_view_1d(ctx.get(), ggml_reshape_1d(ctx.get(), base, 16), 4, 16);
  ggml_set_output(view);
  EXPECT_TRUE(view->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(base->flags & GGML_TENSOR_FLAG_OUTPUT);
  ggml_tensor* input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  ggml_set_input(input);
  // Tests for equality, so an input carries no other flag.
  EXPECT_EQ(input->flags, GGML_TENSOR_FLAG_INPUT);
}

TEST(CoreContext, TypeAndOpNames) {
  struct Case {
    const char* actual;
    const char* expected;
  } cases[] = {
      {ggml_type_name(GGML_TYPE_F32), "f32"},
      {ggml_type_name(GGML_TYPE_Q4_K), "q4_K"},
      {ggml_type_name(GGML_TYPE_BF16), "bf16"},
      {ggml_type_name(GGML_TYPE_I64), "i64"},
      {ggml_op_name(GGML_OP_MUL_MAT), "MUL_MAT"},
      {ggml_op_name(GGML_OP_FLASH_ATTN_EXT), "FLASH_ATTN_EXT"},
      {ggml_op_name(GGML_OP_SET_ROWS), "SET_ROWS"},
      {ggml_unary_op_name(GGML_UNARY_OP_SILU), "SILU"},
      {ggml_glu_op_name(GGML_GLU_OP_SWIGLU), "SWIGLU"},
      {ggml_status_to_string(GGML_STATUS_ABORTED), "GGML status: warning (operation aborted)"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.actual, c.expected);
  }
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  // For a unary operation the description is the name of the function itself, not the general
  // UNARY.
  EXPECT_STREQ(ggml_op_desc(ggml_silu(ctx.get(), x)), "SILU");
  EXPECT_STREQ(ggml_op_desc(ggml_add(ctx.get(), x, x)), "ADD");
}

TEST(CoreContext, ClockIsMonotonic) {
  ggml_time_init();
  const int64_t us0 = ggml_time_us();
  const int64_t ms0 = ggml_time_ms();
  const int64_t us1 = ggml_time_us();
  EXPECT_GE(us1, us0);
  // ms0 is read after us0, so it cannot be smaller apart from rounding. The division truncates,
  // and the 1 leaves a millisecond of slack: us0 = 5999 requires only ms0 >= 4.
  EXPECT_GE(ms0, us0 / 1000 - 1);
}

// The context has room for exactly one tensor header, so the second tensor must abort with a
// message. The threadsafe style runs the statement in a freshly started process, which matters
// when the test program may have other threads.
TEST(CoreContextDeath, FullContextAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(ggml_tensor_overhead(), true);
        ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
      },
      "not enough space");
}

TEST(CoreContextDeath, AbortCallbackReceivesTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The callback is installed inside the death statement, so it changes only the child process and
  // later tests keep the default. The pattern accepts any line number, so moving the assertion
  // within the file does not break the test.
  EXPECT_DEATH(
      {
        ggml_set_abort_callback([](const char* message) { std::fprintf(stderr, "callback got: %s\n", message); });
        GGML_ASSERT(1 + 1 == 3);
      },
      "callback got: .*core_context_test.cpp:[0-9]+: GGML_ASSERT\\(1 \\+ 1 == 3\\) failed");
}

}  // namespace
