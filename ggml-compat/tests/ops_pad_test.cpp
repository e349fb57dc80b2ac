// pad and pad_ext against a plain loop: placement at the left pads, zeros elsewhere, strided
// sources, the wrap-around flag, and the types the CPU refuses.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

using namespace ggml_test;

namespace {

// Pads tensors and compares each output element exactly with a source element or a zero. For every
// table entry the main test builds the input, picks the builder, checks the stored pads and the
// output sizes, runs the node, and then traces each output position back through reference_index.
// The wrap-around flag is written into the node by hand, which has to happen after building and
// before the run. Two smaller tests cover element types that fail at computation and a negative
// pad that aborts.
struct PadCase {
  const char* name;
  int64_t ne[4];
  int pads[8];      // left, right for dims 0..3
  bool right_only;  // built with ggml_pad (the left pads must be 0)
  bool circular;
  Layout layout;
};

// Source index of destination index i along one dimension, or -1 for a zero.
int64_t reference_index(int64_t i, int64_t left, int64_t n, bool circular) {
  // With a left pad of 4, destination 4 maps to source 0 and destination 3 maps to -1, which is
  // padding.
  int64_t j = i - left;
  if (circular) {
    // A pad may be wider than the source, so one addition is not always enough: with n = 3 and
    // left = 4, destination 0 goes from -4 to -1 to 2. The remainder of a negative number is not
    // positive in C++, hence the loop before the modulo.
    while (j < 0) {
      j += n;
    }
    return j % n;
  }
  return j >= 0 && j < n ? j : -1;
}

TEST(OpsPad, MatchesReference) {
  const PadCase cases[] = {
      {"time dimension on the left only", {5, 3, 1, 1}, {4, 0, 0, 0, 0, 0, 0, 0}, false, false, Layout::Contiguous},
      {"every dimension, both sides", {3, 2, 3, 2}, {1, 2, 2, 1, 0, 3, 1, 1}, false, false, Layout::Contiguous},
      {"pad: right side only", {7, 2, 3, 1}, {0, 3, 0, 1, 0, 2, 0, 1}, true, false, Layout::Contiguous},
      {"permuted source", {6, 4, 3, 2}, {2, 1, 0, 2, 1, 0, 0, 0}, false, false, Layout::Permuted},
      {"transposed source", {4, 5, 2, 1}, {1, 1, 3, 0, 0, 1, 0, 0}, false, false, Layout::Transposed},
      {"no padding at all", {5, 2, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0}, false, false, Layout::Permuted},
      {"circular, pads wider than the source", {3, 2, 1, 1}, {4, 5, 1, 2, 0, 0, 0, 0}, false, true, Layout::Contiguous},
      {"circular over a strided source", {4, 3, 2, 1}, {1, 2, 2, 0, 1, 1, 0, 0}, false, true, Layout::Transposed},
  };
  uint32_t seed = 700;
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    // The range stays clear of zero, so a copied element cannot be mistaken for padding.
    ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, c.ne, c.layout, seed++, 0.5f, 2.0f);
    // Dimension d has its left pad at p[2 * d] and its right pad at p[2 * d + 1].
    const int* p = c.pads;
    ggml_tensor* out = c.right_only ? ggml_pad(ctx.get(), a, p[1], p[3], p[5], p[7])
                                    : ggml_pad_ext(ctx.get(), a, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    EXPECT_EQ(out->op, GGML_OP_PAD);
    for (int i = 0; i < 8; ++i) {
      // For ggml_pad this also shows that the left slots, which the caller never passed, hold 0.
      EXPECT_EQ(out->op_params[i], p[i]) << "pad slot " << i;
    }
    // Checked before the flag is changed below, so it tests what the builder itself stored.
    EXPECT_EQ(out->op_params[8], 0);
    if (c.circular) {
      out->op_params[8] = 1;  // no public builder sets the wrap-around flag
    }
    for (int d = 0; d < 4; ++d) {
      ASSERT_EQ(out->ne[d], c.ne[d] + p[2 * d] + p[2 * d + 1]) << "dim " << d;
    }
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

    std::vector<double> expected;
    for (int64_t i3 = 0; i3 < out->ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < out->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < out->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
            const int64_t j0 = reference_index(i0, p[0], c.ne[0], c.circular);
            const int64_t j1 = reference_index(i1, p[2], c.ne[1], c.circular);
            const int64_t j2 = reference_index(i2, p[4], c.ne[2], c.circular);
            const int64_t j3 = reference_index(i3, p[6], c.ne[3], c.circular);
            // One dimension in the padding is enough to make the element zero. In circular mode no
            // index is ever -1, so this is true throughout.
            const bool inside = j0 >= 0 && j1 >= 0 && j2 >= 0 && j3 >= 0;
            expected.push_back(inside ? get_element(a, j0, j1, j2, j3) : 0.0);
          }
    // Padding copies floats without arithmetic, so equality needs no tolerance.
    EXPECT_EQ(read_all(out), expected);
  }
}

// The builder accepts these types and keeps them in the output; the refusal comes later, as a
// failed status from the computation and not as an abort.
TEST(OpsPad, CpuRefusesNonF32) {
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
    SCOPED_TRACE(ggml_type_name(type));
    ContextPtr ctx = make_context(1 << 20);
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), type, 4, 3);
    fill_uniform(a, 1);
    ggml_tensor* out = ggml_pad_ext(ctx.get(), a, 1, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(out->type, type);
    EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_FAILED);
  }
}

// The right pad of -1 in dimension 0 would shrink the 4 elements to 3; the builder has to stop on
// it.
TEST(OpsPadDeath, NegativePadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20);
        ggml_pad_ext(ctx.get(), ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), 0, -1, 0, 0, 0, 0, 0, 0);
      },
      "GGML_ASSERT");
}

}  // namespace
