// concat along each dimension (plain types, strided operands) and fill, alone and combined the way
// graphs pad a score matrix with masked columns.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace ggml_test;

namespace {

// The two layouts are chosen separately, so a case can join a strided operand to a contiguous one.
// Both operands and the result share one type.
struct ConcatCase {
  const char* name;
  int dim;
  ggml_type type;
  Layout a_layout, b_layout;
};

const ConcatCase kConcatCases[] = {
    {"dim 0, f32", 0, GGML_TYPE_F32, Layout::Contiguous, Layout::Contiguous},
    {"dim 1, f32, permuted a", 1, GGML_TYPE_F32, Layout::Permuted, Layout::Contiguous},
    {"dim 2, f16, transposed b", 2, GGML_TYPE_F16, Layout::Contiguous, Layout::Transposed},
    {"dim 3, i32", 3, GGML_TYPE_I32, Layout::Contiguous, Layout::Contiguous},
    {"dim 0, bf16, both strided", 0, GGML_TYPE_BF16, Layout::Transposed, Layout::Permuted},
    {"dim 1, f16, transposed a", 1, GGML_TYPE_F16, Layout::Transposed, Layout::Contiguous},
};

TEST(OpsConcat, PlacesAThenBAlongTheDimension) {
  uint32_t seed = 100;
  for (const ConcatCase& c : kConcatCases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    int64_t a_ne[4] = {5, 4, 3, 2};
    int64_t b_ne[4] = {5, 4, 3, 2};
    // The two extents on the joined dimension add up to 5. For dim 1, a is [5, 3, 3, 2], b is [5,
    // 2, 3, 2] and the result is [5, 5, 3, 2].
    a_ne[c.dim] = 3;
    b_ne[c.dim] = 2;
    ggml_tensor* a = make_input(ctx.get(), c.type, a_ne, c.a_layout, seed++, -50.0f, 50.0f);
    ggml_tensor* b = make_input(ctx.get(), c.type, b_ne, c.b_layout, seed++, -50.0f, 50.0f);
    ggml_tensor* out = ggml_concat(ctx.get(), a, b, c.dim);
    EXPECT_EQ(out->type, c.type);
    EXPECT_EQ(out->op_params[0], c.dim);
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(out->ne[d], d == c.dim ? 5 : a_ne[d]) << "dim " << d;
    }
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    // Built with dimension 0 running fastest, the order in which read_all has to return the
    // elements for the comparison to hold.
    std::vector<double> expected;
    for (int64_t i3 = 0; i3 < out->ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < out->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < out->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
            int64_t i[4] = {i0, i1, i2, i3};
            // Indices below a's extent come from a, the others from b after subtracting that
            // extent. On dim 2, index 4 is b's index 1.
            if (i[c.dim] < a_ne[c.dim]) {
              expected.push_back(get_element(a, i[0], i[1], i[2], i[3]));
            } else {
              i[c.dim] -= a_ne[c.dim];
              expected.push_back(get_element(b, i[0], i[1], i[2], i[3]));
            }
          }
    // Exact equality is right here because concat copies values without changing their type, so
    // nothing is rounded.
    EXPECT_EQ(read_all(out), expected);
  }
}

TEST(OpsConcatDeath, BuilderRefusesMismatchedOperands) {
  // The threadsafe style runs the binary again for the child process instead of continuing from a
  // bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int dim;
    ggml_type b_type;
    int64_t b_ne0, b_ne1;
  };
  // Operand a is F32 [6, 4], and each row breaks one rule. The first has 3 against 4 on dimension
  // 1 while joining on 0, the second has a fitting shape but another type, and the third has equal
  // shapes but a dimension past the last valid one, 3.
  const Case cases[] = {
      {"other dimension differs", 0, GGML_TYPE_F32, 2, 3},
      {"types differ", 1, GGML_TYPE_F16, 6, 2},
      {"dimension out of range", 4, GGML_TYPE_F32, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context is created inside the statement, so it exists in the child process that is
    // expected to die.
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20, true);
          ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 6, 4);
          ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), c.b_type, c.b_ne0, c.b_ne1);
          ggml_concat(ctx.get(), a, b, c.dim);
        },
        "GGML_ASSERT");
  }
}

TEST(OpsFill, SetsEveryElementRoundedToTheType) {
  struct Case {
    const char* name;
    ggml_type type;
    float value;
    double expected;
  };
  // Expected values are what the type can store, not the decimal literal: 0.1f widened to double
  // for F32, and 0.1f after a round trip through half precision for F16. The largest finite F16 is
  // 65504, so -1e9f becomes minus infinity.
  const Case cases[] = {
      {"f32", GGML_TYPE_F32, 0.1f, static_cast<double>(0.1f)},
      {"f16 rounds", GGML_TYPE_F16, 0.1f, ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f))},
      {"f32 minus infinity", GGML_TYPE_F32, -INFINITY, -INFINITY},
      {"f16 overflow becomes infinity", GGML_TYPE_F16, -1e9f, -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    // the shape source has no memory at all: fill must not read it
    ContextPtr shapes = make_context(1 << 20, true);
    ggml_tensor* shape = ggml_new_tensor_3d(shapes.get(), c.type, 7, 3, 2);
    ASSERT_EQ(shape->data, nullptr);
    ggml_tensor* out = ggml_fill(ctx.get(), shape, c.value);
    EXPECT_EQ(out->type, c.type);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    for (double v : read_all(out)) {
      ASSERT_EQ(v, c.expected);
    }
    EXPECT_EQ(ggml_nelements(out), 42);
  }
}

// The builder accepts an I32 shape, and the refusal arrives as a failed status from the
// computation, not as an abort.
TEST(OpsFill, UnsupportedTypeFailsTheComputation) {
  ContextPtr ctx = make_context();
  ggml_tensor* out = ggml_fill(ctx.get(), ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4), 1.0f);
  EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_FAILED);
}

TEST(OpsConcatFill, PrependsMaskedColumns) {
  // scores [T_k, T_q] widened on the left by E columns of minus infinity
  ContextPtr ctx = make_context();
  const int64_t t_k = 5, t_q = 3, e = 2;
  const int64_t ne[4] = {t_k, t_q, 1, 1};
  ggml_tensor* scores = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 9);
  ggml_tensor* pad = ggml_fill(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, e, t_q), -INFINITY);
  // The padding is the first operand, so columns 0 and 1 are masked and the scores move to columns
  // 2 to 6.
  ggml_tensor* widened = ggml_concat(ctx.get(), pad, scores, 0);
  ggml_tensor* probs = ggml_soft_max(ctx.get(), widened);
  // Computing probs also computes widened, its input, which is read back below.
  ASSERT_EQ(compute(ctx.get(), probs, 2), GGML_STATUS_SUCCESS);
  for (int64_t q = 0; q < t_q; ++q) {
    double sum = 0.0;
    for (int64_t j = 0; j < e + t_k; ++j) {
      const double p = get_element(probs, j, q, 0, 0);
      if (j < e) {
        // The exponential of minus infinity is exactly zero, so no tolerance is needed. The row
        // sum below does need one for rounding.
        EXPECT_EQ(p, 0.0) << "masked column " << j;
      }
      sum += p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_EQ(get_element(widened, e, q, 0, 0), get_element(scores, 0, q, 0, 0));
  }
}

}  // namespace
