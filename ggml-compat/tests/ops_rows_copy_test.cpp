// get_rows for every readable type, and cpy / cast / cont / dup with conversions and layouts.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

// Fills a tensor of any type (quantised ones through the reference quantiser), row by row.
void fill_any(ggml_tensor* t, uint32_t seed) {
  // Plain types can be written element by element; quantised ones store whole blocks, so the rest
  // of the function encodes a full row at a time.
  if (!ggml_is_quantized(t->type)) {
    fill_uniform(t, seed, -20.0f, 20.0f);
    return;
  }
  // The row length has to be a multiple of the type's block size, which is up to the caller.
  std::vector<float> row(static_cast<size_t>(t->ne[0]));
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        for (size_t i = 0; i < row.size(); ++i) {
          // The counter moves on for every element, so rows differ while staying within -1 to 1.
          // It is the function's own copy, and the caller has to advance its seed itself.
          row[i] = std::sin(static_cast<float>(seed++) * 0.37f);
        }
        // The row address comes from the strides, so rows may lie apart as long as each row is in
        // one piece.
        char* dst = static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        // The destination already points at the right row, hence a start of 0 and a count of one
        // row.
        ggml_quantize_chunk(t->type, row.data(), dst, 0, 1, t->ne[0], nullptr);
      }
}

// Row (i1, i2, i3) of t as floats: to_float for quantised and half types, plain reads otherwise.
std::vector<double> row_values_by_traits(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  std::vector<double> out;
  // Single elements of a block cannot be addressed, so the whole row is decoded into floats and
  // then widened to double, which loses nothing.
  if (ggml_is_quantized(t->type)) {
    std::vector<float> v(static_cast<size_t>(t->ne[0]));
    const char* row = static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    ggml_get_type_traits(t->type)->to_float(row, v.data(), t->ne[0]);
    out.assign(v.begin(), v.end());
    return out;
  }
  for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
    out.push_back(get_element(t, i0, i1, i2, i3));
  }
  return out;
}

TEST(OpsGetRows, EveryTypeGivesTheIndexedRowsExactly) {
  const ggml_type types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_I32,  GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
                             GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  uint32_t seed = 1;
  for (ggml_type type : types) {
    SCOPED_TRACE(ggml_type_name(type));
    ContextPtr ctx = make_context();
    // Types with a block size of 1 get an odd length of 7; the others get two blocks, so decoding
    // has to move on past the first one. A block size of 32 gives 64 elements.
    const int64_t e = ggml_blck_size(type) == 1 ? 7 : ggml_blck_size(type) * 2;
    ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), type, e, 6, 2, 3);
    fill_any(a, seed);
    seed += 1000;
    // Dimensions 1 and 2 of the ids match dimensions 2 and 3 of the source, because each index
    // applies only within its own plane.
    ggml_tensor* ids = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_I32, 4, 2, 3);
    std::vector<float> index_values;
    for (int i = 0; i < 24; ++i) {
      // Produces 3, 2, 1, 0, 5, 4 and then repeats, so rows are fetched out of order and more than
      // once, and all indices stay within the 6 rows.
      index_values.push_back(static_cast<float>((i * 5 + 3) % 6));
    }
    fill_values(ids, index_values);
    ggml_tensor* out = ggml_get_rows(ctx.get(), a, ids);
    // Integers keep their type, while every other type is delivered as F32.
    ASSERT_EQ(out->type, type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32);
    ASSERT_EQ(out->ne[0], e);
    ASSERT_EQ(out->ne[1], 4);
    ASSERT_EQ(out->ne[2], 2);
    ASSERT_EQ(out->ne[3], 3);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t k = 0; k < 3; ++k)
      for (int64_t j = 0; j < 2; ++j)
        for (int64_t i = 0; i < 4; ++i) {
          // The index at (i, j, k) names a row within plane (j, k) of the source, not a row
          // counted over the whole tensor.
          const auto row = static_cast<int64_t>(get_element(ids, i, j, k, 0));
          const std::vector<double> values = row_values_by_traits(a, row, j, k);
          expected.insert(expected.end(), values.begin(), values.end());
        }
    // Both sides decode the same stored bytes and do no further arithmetic, so the match has to be
    // exact.
    EXPECT_EQ(read_all(out), expected);
  }
}

// Four rows have the indices 0 to 3, so 4 is the smallest value that is too large. The expected
// text ties the abort to the range check and not to some other assertion.
TEST(OpsGetRowsDeath, IndexOutOfRangeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20);
        ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 4);
        ggml_tensor* ids = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 1);
        fill_values(ids, {4.0f});
        compute(ctx.get(), ggml_get_rows(ctx.get(), a, ids), 1);
      },
      "out of range");
}

struct CastCase {
  ggml_type from;
  ggml_type to;
  Layout layout;
};

// Gives the value an element should have after conversion, widened back to double so that it can
// be compared directly with read_all.
double convert_ref(double x, ggml_type to) {
  switch (to) {
    // Going to half and back leaves the rounded value that the stored half stands for.
    case GGML_TYPE_F16: return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x)));
    case GGML_TYPE_BF16: return ggml_bf16_to_fp32(ggml_fp32_to_bf16(static_cast<float>(x)));
    // Truncation goes towards zero: 2.7 becomes 2 and -2.7 becomes -2.
    case GGML_TYPE_I32: return std::trunc(x);
    default: return static_cast<float>(x);
  }
}

TEST(OpsCast, PlainTypesConvertElementByElement) {
  const CastCase cases[] = {
      {GGML_TYPE_F32, GGML_TYPE_F16, Layout::Transposed},  {GGML_TYPE_F16, GGML_TYPE_F32, Layout::Permuted},
      {GGML_TYPE_F32, GGML_TYPE_BF16, Layout::Contiguous}, {GGML_TYPE_BF16, GGML_TYPE_F32, Layout::Transposed},
      {GGML_TYPE_F16, GGML_TYPE_BF16, Layout::Permuted},   {GGML_TYPE_BF16, GGML_TYPE_F16, Layout::Contiguous},
      {GGML_TYPE_F32, GGML_TYPE_I32, Layout::Permuted},    {GGML_TYPE_I32, GGML_TYPE_F32, Layout::Contiguous},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Transposed},  {GGML_TYPE_I32, GGML_TYPE_I32, Layout::Transposed},
  };
  uint32_t seed = 300;
  for (const CastCase& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.from)) + " -> " + ggml_type_name(c.to) + " " + layout_name(c.layout));
    ContextPtr ctx = make_context();
    const int64_t ne[4] = {7, 5, 3, 2};
    // The range fits every target type and includes fractions, so the I32 case has something to
    // cut off.
    ggml_tensor* a = make_input(ctx.get(), c.from, ne, c.layout, seed++, -300.0f, 300.0f);
    ggml_tensor* out = ggml_cast(ctx.get(), a, c.to);
    ASSERT_EQ(out->type, c.to);
    // The result is packed even when the source is permuted or transposed.
    ASSERT_TRUE(ggml_is_contiguous(out));
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    // read_all returns both tensors in the same element order whatever their strides, so the two
    // lists line up one to one.
    for (double x : read_all(a)) {
      expected.push_back(convert_ref(x, c.to));
    }
    EXPECT_EQ(read_all(out), expected);
  }
}

TEST(OpsCast, ToQuantisedUsesTheCpuQuantiserRowByRow) {
  const ggml_type types[] = {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K};
  for (ggml_type type : types) {
    SCOPED_TRACE(ggml_type_name(type));
    ContextPtr ctx = make_context();
    // 256 elements make a whole number of blocks for all the listed types.
    const int64_t ne[4] = {256, 3, 2, 1};
    ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Permuted, 5);
    ggml_tensor* out = ggml_cast(ctx.get(), a, type);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    const size_t row_size = ggml_row_size(type, 256);
    for (int64_t i2 = 0; i2 < 2; ++i2)
      for (int64_t i1 = 0; i1 < 3; ++i1) {
        std::vector<float> row;
        for (int64_t i0 = 0; i0 < 256; ++i0) {
          // Gathering the row one element at a time gives the quantiser a packed row whatever the
          // source's strides are.
          row.push_back(static_cast<float>(get_element(a, i0, i1, i2, 0)));
        }
        std::vector<uint8_t> expected(row_size);
        // Takes the quantiser from the CPU traits, not the ggml_quantize_chunk call that fill_any
        // uses, because the output is compared byte by byte.
        ggml_get_type_traits_cpu(type)->from_float(row.data(), expected.data(), 256);
        // The result has three rows per plane, so row 1 of plane 1 starts at 4 * row_size.
        const auto* got = static_cast<const uint8_t*>(out->data) + (i2 * 3 + i1) * row_size;
        EXPECT_EQ(std::vector<uint8_t>(got, got + row_size), expected) << "row " << i1 << "," << i2;
      }
  }
}

TEST(OpsCast, FromQuantisedDequantises) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_Q5_K, 256, 3, 2);
  // A quantised source cannot be filled by element, so it goes through the block encoder.
  fill_any(a, 9);
  ggml_tensor* out = ggml_cast(ctx.get(), a, GGML_TYPE_F16);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
  std::vector<double> expected;
  for (int64_t i2 = 0; i2 < 2; ++i2)
    for (int64_t i1 = 0; i1 < 3; ++i1)
      for (double v : row_values_by_traits(a, i1, i2, 0)) {
        // The reference decodes to float first and then rounds to half, so the conversion must
        // behave like these two steps in sequence.
        expected.push_back(convert_ref(v, GGML_TYPE_F16));
      }
  EXPECT_EQ(read_all(out), expected);
}

TEST(OpsCopy, CpyWritesIntoAStridedViewOfTheDestination) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {4, 3, 2, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 21);
  // Dimensions 0 and 1 are swapped against the source, so that the transposed view below has the
  // source's shape.
  ggml_tensor* base = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 3, 4, 2);
  ggml_set_zero(base);
  ggml_tensor* dst = ggml_transpose(ctx.get(), base);  // [4, 3, 2] with strided rows
  ggml_set_name(base, "cache");
  ggml_tensor* out = ggml_cpy(ctx.get(), a, dst);
  // The node refers to the tensor that owns the memory and not to the transposed view in between.
  EXPECT_EQ(out->view_src, base);
  ASSERT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
  // Element (i0, i1) of the source ends up at (i1, i0) of the base, which is why the check reads
  // the base with its first two indices exchanged.
  for (int64_t i2 = 0; i2 < 2; ++i2)
    for (int64_t i1 = 0; i1 < 3; ++i1)
      for (int64_t i0 = 0; i0 < 4; ++i0)
        EXPECT_EQ(get_element(base, i1, i0, i2, 0), convert_ref(get_element(a, i0, i1, i2, 0), GGML_TYPE_F16));
}

TEST(OpsCopy, CpyAndContMapElementsInLogicalOrderAcrossShapes) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {6, 5, 2, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Transposed, 22);
  // The source's elements in logical order serve as the expected list for all three results.
  const std::vector<double> logical = read_all(a);
  // Only the element count has to agree: 6 * 5 * 2, 10 * 6 and 3 * 4 * 5 are all 60.
  ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 10, 6);
  ggml_tensor* copied = ggml_cpy(ctx.get(), a, b);
  ggml_tensor* cont = ggml_cont_3d(ctx.get(), a, 3, 4, 5);
  ggml_tensor* dup = ggml_dup(ctx.get(), a);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), copied));
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), cont));
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), dup));
  // Reads the destination itself and not the returned node, so it shows that the copy wrote to the
  // caller's tensor.
  EXPECT_EQ(read_all(b), logical);
  EXPECT_EQ(read_all(cont), logical);
  EXPECT_EQ(read_all(dup), logical);
  EXPECT_TRUE(ggml_is_contiguous(dup));
  EXPECT_EQ(cont->ne[0], 3);
  EXPECT_EQ(cont->ne[2], 5);
}

TEST(OpsCopy, QuantisedSameTypeCopiesBlocks) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_Q4_1, 64, 3, 2);
  fill_any(a, 31);
  // Dimension 0 stays in place, which keeps the blocks whole; only the row order changes, and the
  // shape goes from 64, 3, 2 to 64, 2, 3.
  ggml_tensor* permuted = ggml_permute(ctx.get(), a, 0, 2, 1, 3);
  ggml_tensor* out = ggml_cont(ctx.get(), permuted);
  ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
  const size_t row = ggml_row_size(GGML_TYPE_Q4_1, 64);
  for (int64_t i1 = 0; i1 < 2; ++i1)
    for (int64_t i2 = 0; i2 < 3; ++i2) {
      // The packed result has two rows per plane and the source three. For i1 = 1 and i2 = 0 the
      // result's row 1 must equal the source's row 3.
      const auto* got = static_cast<const uint8_t*>(out->data) + (i2 * 2 + i1) * row;
      const auto* want = static_cast<const uint8_t*>(a->data) + (i1 * 3 + i2) * row;
      // Comparing raw bytes catches a copy that decodes and encodes again with a different
      // outcome, even if the values are close.
      EXPECT_EQ(std::memcmp(got, want, row), 0);
    }
}

}  // namespace

namespace {

// Where a copy writes: a new tensor of the source's shape (cont), a contiguous tensor of another
// shape (cpy), or a transposed view of a tensor of the same shape with its planes apart (cpy).
enum class Target { SameShape, OtherShape, StridedView };

const char* target_name(Target target) {
  switch (target) {
    case Target::SameShape: return "same shape";
    case Target::OtherShape: return "other shape";
    case Target::StridedView: return "strided view";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return "?";
}

// Equal from and to types ask for a pure copy, which also decides between ggml_cont and ggml_cast
// for the same-shape target.
struct CopyCase {
  ggml_type from;
  ggml_type to;
  Layout layout;
  Target target;
};

}  // namespace

// Every layout a copy takes a fast path for, and the element walk beside them, against the
// elements read one by one: sizes off the tiles' width, planes split between threads.
TEST(OpsCopy, EveryLayoutKeepsEachElementsValue) {
  const CopyCase cases[] = {
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Contiguous, Target::SameShape},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Permuted, Target::SameShape},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Transposed, Target::SameShape},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Permuted, Target::OtherShape},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Transposed, Target::OtherShape},
      {GGML_TYPE_F32, GGML_TYPE_F32, Layout::Transposed, Target::StridedView},
      {GGML_TYPE_F16, GGML_TYPE_F16, Layout::Permuted, Target::SameShape},
      {GGML_TYPE_F16, GGML_TYPE_F16, Layout::Transposed, Target::SameShape},
      {GGML_TYPE_F16, GGML_TYPE_F16, Layout::Contiguous, Target::OtherShape},
      {GGML_TYPE_F16, GGML_TYPE_F16, Layout::Permuted, Target::StridedView},
      {GGML_TYPE_I32, GGML_TYPE_I32, Layout::Transposed, Target::SameShape},
      {GGML_TYPE_F32, GGML_TYPE_F16, Layout::Permuted, Target::SameShape},
      {GGML_TYPE_F32, GGML_TYPE_F16, Layout::Transposed, Target::OtherShape},
      {GGML_TYPE_F32, GGML_TYPE_F16, Layout::Contiguous, Target::StridedView},
      {GGML_TYPE_F16, GGML_TYPE_F32, Layout::Transposed, Target::SameShape},
      {GGML_TYPE_F16, GGML_TYPE_F32, Layout::Permuted, Target::OtherShape},
  };
  uint32_t seed = 400;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.from)) + " -> " + ggml_type_name(c.to) + ", " + layout_name(c.layout) +
                 ", " + target_name(c.target));
    ContextPtr ctx = make_context(16 << 20);
    // The sizes are 37 and 21, neither a multiple of 4, 8 or 16, so work done in tiles of such
    // widths leaves edges in both directions.
    const int64_t ne[4] = {37, 21, 3, 2};
    ggml_tensor* a = make_input(ctx.get(), c.from, ne, c.layout, seed++, -300.0f, 300.0f);
    ggml_tensor* out = nullptr;
    ggml_tensor* written = nullptr;  // what to read back in logical order
    switch (c.target) {
      case Target::SameShape:
        // Both builders create their own result tensor, so the node to run is also the tensor to
        // read.
        out = written = c.from == c.to ? ggml_cont(ctx.get(), a) : ggml_cast(ctx.get(), a, c.to);
        break;
      case Target::OtherShape:
        // 63 * 37 * 2 is 4662, the same count as 37 * 21 * 3 * 2, so rows of the source and
        // destination end at different places.
        written = ggml_new_tensor_3d(ctx.get(), c.to, 63, 37, 2);
        // Here the two pointers differ: out is the node to run, and written is the memory that it
        // must fill.
        out = ggml_cpy(ctx.get(), a, written);
        break;
      case Target::StridedView: {
        // Has the first two sizes swapped for the later transpose, and one more plane in dimension
        // 2 than the copy needs.
        ggml_tensor* base = ggml_new_tensor_4d(ctx.get(), c.to, ne[1], ne[0], ne[2] + 1, ne[3]);
        ggml_set_zero(base);
        // The view covers 3 of the 4 planes but keeps the base's strides, so a gap of one plane
        // separates the two outer batches and the destination cannot be treated as one block.
        ggml_tensor* planes =
            ggml_view_4d(ctx.get(), base, ne[1], ne[0], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3], 0);
        // Brings the shape back to 37, 21, 3, 2 like the source, with neighbours along dimension 0
        // now a full base row apart.
        written = ggml_transpose(ctx.get(), planes);
        out = ggml_cpy(ctx.get(), a, written);
        break;
      }
    }
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (double x : read_all(a)) {
      // A copy within one type must keep the value untouched, so the conversion is applied only
      // where the types differ.
      expected.push_back(c.from == c.to ? x : convert_ref(x, c.to));
    }
    // Reading through written follows its strides, so all three targets can be checked against the
    // same logical order.
    EXPECT_EQ(read_all(written), expected);
  }
}
