// Shapes, strides, sizes, views, reshapes and permutations.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

TEST(CoreTensor, FreshStridesAndSizesForEveryType) {
  struct Case {
    ggml_type type;
    int64_t blck;
    size_t type_size;
    bool quantized;
  } cases[] = {
      {GGML_TYPE_F32, 1, 4, false},     {GGML_TYPE_F16, 1, 2, false},     {GGML_TYPE_BF16, 1, 2, false},
      {GGML_TYPE_I8, 1, 1, false},      {GGML_TYPE_I16, 1, 2, false},     {GGML_TYPE_I32, 1, 4, false},
      {GGML_TYPE_I64, 1, 8, false},     {GGML_TYPE_F64, 1, 8, false},     {GGML_TYPE_Q4_0, 32, 18, true},
      {GGML_TYPE_Q4_1, 32, 20, true},   {GGML_TYPE_Q5_0, 32, 22, true},   {GGML_TYPE_Q5_1, 32, 24, true},
      {GGML_TYPE_Q8_0, 32, 34, true},   {GGML_TYPE_Q8_1, 32, 36, true},   {GGML_TYPE_Q2_K, 256, 84, true},
      {GGML_TYPE_Q3_K, 256, 110, true}, {GGML_TYPE_Q4_K, 256, 144, true}, {GGML_TYPE_Q5_K, 256, 176, true},
      {GGML_TYPE_Q6_K, 256, 210, true}, {GGML_TYPE_Q8_K, 256, 292, true},
  };
  ContextPtr ctx = make_context(1 << 20, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(ggml_type_name(c.type));
    EXPECT_EQ(ggml_blck_size(c.type), c.blck);
    EXPECT_EQ(ggml_type_size(c.type), c.type_size);
    EXPECT_EQ(ggml_is_quantized(c.type), c.quantized);
    EXPECT_EQ(ggml_get_type_traits(c.type)->blck_size_interleave, 0);
    // Rows of three blocks keep the size whole for block types too. For Q4_0 this is 96 elements
    // in 54 bytes, so the strides are 18, 54, 270 and 540.
    const int64_t ne0 = 3 * c.blck;
    ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), c.type, ne0, 5, 2, 3);
    EXPECT_EQ(t->nb[0], c.type_size);
    EXPECT_EQ(t->nb[1], 3 * c.type_size);
    EXPECT_EQ(t->nb[2], 15 * c.type_size);
    EXPECT_EQ(t->nb[3], 30 * c.type_size);
    EXPECT_EQ(ggml_row_size(c.type, ne0), 3 * c.type_size);
    // 90 is 3 blocks times 5 * 2 * 3 rows; for Q4_0 that makes 1620 bytes.
    EXPECT_EQ(ggml_nbytes(t), 90 * c.type_size);
    EXPECT_EQ(ggml_nelements(t), ne0 * 30);
    EXPECT_EQ(ggml_nrows(t), 30);
    EXPECT_EQ(ggml_element_size(t), c.type_size);
    EXPECT_TRUE(ggml_is_contiguous(t));
  }
}

TEST(CoreTensor, NDimsIgnoresTrailingOnes) {
  ContextPtr ctx = make_context(1 << 16, true);
  struct Case {
    int64_t ne[4];
    int n_dims;
  } cases[] = {{{1, 1, 1, 1}, 1}, {{5, 1, 1, 1}, 1}, {{5, 2, 1, 1}, 2}, {{5, 1, 3, 1}, 3}, {{1, 1, 1, 2}, 4}};
  for (const Case& c : cases) {
    ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 4, c.ne);
    // The count runs up to the last dimension larger than one, so the inner 1 of {5, 1, 3, 1}
    // still counts, and a single element has one dimension.
    EXPECT_EQ(ggml_n_dims(t), c.n_dims);
  }
}

TEST(CoreTensor, PermuteSendsSourceDimensionKToAxisK) {
  ContextPtr ctx = make_context(1 << 16, true);
  // Four different extents, none of them 1, make a swapped axis show up in both ne and nb.
  ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 2, 3, 5, 7);
  ggml_set_name(a, "a");
  struct Case {
    int axes[4];
    int64_t ne[4];
  } cases[] = {
      {{0, 2, 1, 3}, {2, 5, 3, 7}}, {{1, 0, 2, 3}, {3, 2, 5, 7}}, {{0, 2, 3, 1}, {2, 7, 3, 5}},
      {{1, 2, 0, 3}, {5, 2, 3, 7}}, {{3, 2, 1, 0}, {7, 5, 3, 2}},
  };
  // axes[k] names the place where source dimension k ends up, not the source of axis k. With {0,
  // 2, 3, 1} the extent 5 of dimension 2 moves to axis 3 and the 7 moves to axis 1, giving {2, 7,
  // 3, 5}.
  for (const Case& c : cases) {
    ggml_tensor* p = ggml_permute(ctx.get(), a, c.axes[0], c.axes[1], c.axes[2], c.axes[3]);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(p->ne[k], c.ne[k]) << "axis " << k;
      EXPECT_EQ(p->nb[c.axes[k]], a->nb[k]);
    }
    EXPECT_EQ(p->op, GGML_OP_PERMUTE);
    EXPECT_EQ(p->view_src, a);
    EXPECT_STREQ(p->name, "a (permuted)");
    // Looking at three axes is enough: if they stay in place, the fourth has nowhere else to go.
    EXPECT_EQ(ggml_is_permuted(p), c.axes[0] != 0 || c.axes[1] != 1 || c.axes[2] != 2);
  }
}

TEST(CoreTensor, ContiguityPredicatesOnViews) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 4, 3, 2, 2);
  ggml_tensor* t = ggml_transpose(ctx.get(), a);
  // The strides become 4, 48, 16, 96. After axis 2 a packed layout would need 3 * 16 = 48 where
  // the stride is 96, so even contiguous_2 is false.
  ggml_tensor* p12 = ggml_permute(ctx.get(), a, 0, 2, 1, 3);
  // The row stride is 32 bytes where packed rows would have 16. Only axis 1 has the gap, so
  // contiguous_1 and contiguous_2 accept it.
  ggml_tensor* rows = ggml_view_2d(ctx.get(), a, 4, 2, a->nb[1] * 2, 0);  // every other row
  // With a single row the stride is never stepped over, so its odd value must not count against
  // contiguity.
  ggml_tensor* one_row = ggml_view_2d(ctx.get(), a, 4, 1, a->nb[1] * 5, 0);
  struct Case {
    const char* name;
    const ggml_tensor* t;
    bool contiguous, contiguous_1, contiguous_2, transposed, rows_packed;
  } cases[] = {
      {"fresh", a, true, true, true, false, true},
      {"transposed", t, false, false, false, true, false},
      {"dims 1 and 2 swapped", p12, false, false, false, false, true},
      {"strided rows", rows, false, true, true, false, true},
      {"single row with odd stride", one_row, true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ggml_is_contiguous(c.t), c.contiguous);
    EXPECT_EQ(ggml_is_contiguous_1(c.t), c.contiguous_1);
    EXPECT_EQ(ggml_is_contiguous_2(c.t), c.contiguous_2);
    EXPECT_EQ(ggml_is_transposed(c.t), c.transposed);
    EXPECT_EQ(ggml_is_contiguous_rows(c.t), c.rows_packed);
  }
}

TEST(CoreTensor, ViewsPointAtTheBaseWithSummedOffsets) {
  // The tests that compare data pointers, this one and the reshape test, pass false here; those
  // that look only at shapes, strides and names pass true.
  ContextPtr ctx = make_context(1 << 16, false);
  ggml_tensor* base = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 6);
  ggml_set_name(base, "base");
  ggml_tensor* v1 = ggml_view_2d(ctx.get(), base, 8, 3, base->nb[1], 2 * base->nb[1]);
  // The offset is in bytes and relative to v1: 64 + 8 = 72 from the base. view_src must name the
  // base itself and not v1, so that no chain of views has to be followed.
  ggml_tensor* v2 = ggml_view_1d(ctx.get(), v1, 4, 8);
  EXPECT_EQ(v1->view_src, base);
  EXPECT_EQ(v2->view_src, base);
  EXPECT_EQ(v1->view_offs, 64u);
  EXPECT_EQ(v2->view_offs, 72u);
  EXPECT_EQ(v2->data, static_cast<char*>(base->data) + 72);
  EXPECT_EQ(v1->op, GGML_OP_VIEW);
  // The offset is kept as raw bytes in op_params, so it is copied out rather than read through a
  // cast pointer.
  size_t stored_offset;
  std::memcpy(&stored_offset, v1->op_params, sizeof stored_offset);
  EXPECT_EQ(stored_offset, 64u);
  EXPECT_STREQ(v1->name, "base (view)");
  EXPECT_STREQ(v2->name, "base (view) (view)");
}

TEST(CoreTensor, ViewStridesFollowTheGivenRowStride) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 1000);
  // Five halves take 10 bytes, but rows start 20 apart. The strides above follow from the given
  // one: 4 * 20 = 80, and 80 again because the third extent is 1.
  ggml_tensor* v2 = ggml_view_2d(ctx.get(), a, 5, 4, 20, 2);
  EXPECT_EQ(v2->nb[0], 2u);
  EXPECT_EQ(v2->nb[1], 20u);
  EXPECT_EQ(v2->nb[2], 80u);
  EXPECT_EQ(v2->nb[3], 80u);
  ggml_tensor* v3 = ggml_view_3d(ctx.get(), a, 5, 4, 3, 20, 100, 0);
  EXPECT_EQ(v3->nb[2], 100u);
  EXPECT_EQ(v3->nb[3], 300u);
  ggml_tensor* v4 = ggml_view_4d(ctx.get(), a, 5, 4, 3, 2, 20, 100, 400, 0);
  EXPECT_EQ(v4->nb[3], 400u);
  // a strided view spans more bytes than its elements need
  EXPECT_EQ(ggml_nbytes(v2), 2u + 4 * 2 + 3 * 20);
}

TEST(CoreTensor, ReshapeAndTransposeShareMemory) {
  ContextPtr ctx = make_context(1 << 16, false);
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 6, 4);
  ggml_set_name(a, "w");
  // The strides are worked out afresh from the new shape: 3 * 4 = 12 bytes, then 2 * 12 = 24.
  ggml_tensor* r = ggml_reshape_3d(ctx.get(), a, 3, 2, 4);
  EXPECT_EQ(r->data, a->data);
  EXPECT_EQ(r->nb[1], 12u);
  EXPECT_EQ(r->nb[2], 24u);
  EXPECT_EQ(r->op, GGML_OP_RESHAPE);
  EXPECT_STREQ(r->name, "w (reshaped)");
  ggml_tensor* t = ggml_transpose(ctx.get(), a);
  EXPECT_EQ(t->ne[0], 4);
  EXPECT_EQ(t->ne[1], 6);
  // Transposing swaps the strides and moves no data: a step along the new axis 0 is one old row of
  // 6 * 4 bytes.
  EXPECT_EQ(t->nb[0], 24u);
  EXPECT_EQ(t->nb[1], 4u);
  EXPECT_STREQ(t->name, "w (transposed)");
  // Serves only as a shape; its 24 elements match the 6 * 4 of the source.
  ggml_tensor* like = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 24);
  EXPECT_EQ(ggml_reshape(ctx.get(), a, like)->ne[0], 24);
}

TEST(CoreTensor, CopyNamesFollowTheConvention) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* a = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "src");
  ggml_tensor* named = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 4), "dst");
  ggml_tensor* unnamed = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 4);
  // The name of the copy depends on the destination: a named one is put first, and an unnamed one
  // leaves the name to the source.
  EXPECT_STREQ(ggml_cpy(ctx.get(), a, named)->name, "dst (copy of src)");
  EXPECT_STREQ(ggml_cpy(ctx.get(), a, unnamed)->name, "src (copy)");
  EXPECT_STREQ(ggml_cast(ctx.get(), a, GGML_TYPE_F16)->name, "src (copy)");
  EXPECT_STREQ(ggml_cont(ctx.get(), a)->name, "src (cont)");
  ggml_tensor* cast = ggml_cast(ctx.get(), a, GGML_TYPE_BF16);
  // A cast is a copy node that is its own destination, so code walking src must expect a node
  // pointing to itself.
  EXPECT_EQ(cast->src[1], cast);
  EXPECT_EQ(cast->op, GGML_OP_CPY);
}

TEST(CoreTensor, UnravelIndexInvertsTheFlatOrder) {
  ContextPtr ctx = make_context(1 << 16, true);
  ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 3, 4, 5, 2);
  // Counts with axis 0 running fastest, in step with the innermost loop. Flat index 17 is 2 + 1 *
  // 3 + 1 * 12, so it must unravel to (2, 1, 1, 0).
  int64_t flat = 0;
  for (int64_t i3 = 0; i3 < 2; ++i3)
    for (int64_t i2 = 0; i2 < 5; ++i2)
      for (int64_t i1 = 0; i1 < 4; ++i1)
        for (int64_t i0 = 0; i0 < 3; ++i0, ++flat) {
          int64_t c[4];
          ggml_unravel_index(t, flat, &c[0], &c[1], &c[2], &c[3]);
          ASSERT_EQ(c[0], i0);
          ASSERT_EQ(c[1], i1);
          ASSERT_EQ(c[2], i2);
          ASSERT_EQ(c[3], i3);
        }
}

// The base has 32 bytes. Four floats starting at byte 20 would end at 36, four bytes past it.
TEST(CoreTensorDeath, ViewPastTheBaseAborts) {
  // The threadsafe style runs the statement in a freshly started process instead of going on from
  // a fork, which matters in a binary that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 16, true);
        ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
        ggml_view_1d(ctx.get(), a, 4, 20);
      },
      "GGML_ASSERT");
}

// Q4_0 packs 32 elements to a block, so a row of 40 would end inside its second block.
TEST(CoreTensorDeath, QuantisedRowsMustHoldWholeBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 16, true);
        ggml_new_tensor_1d(ctx.get(), GGML_TYPE_Q4_0, 40);
      },
      "GGML_ASSERT");
}

}  // namespace
