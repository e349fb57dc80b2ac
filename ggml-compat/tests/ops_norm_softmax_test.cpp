// norm, rms_norm and soft_max(_ext) against double-precision loops.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

// Runs the normalisation and softmax operators on small tensors and compares the output with
// values recomputed in double from the same stored input. The table tests share one path:
// make_input fills a tensor in a chosen layout, the builder's stored parameters are checked,
// same_bits_for_thread_counts has to pass before the output is read, and worst_error_ratio
// compares it with a vector built with dimension 0 running fastest. Smaller tests use hand-worked
// rows for in-place work and masked positions. The parameter slots hold integers, so a float comes
// back by copying its bits; converting the integer would give another number.
float softmax_param_f32(const ggml_tensor* t, int i) {
  float v;
  std::memcpy(&v, &t->op_params[i], sizeof v);
  return v;
}

// The rms flag picks both the builder and the reference formula, so one table row cannot mix the
// two operators.
struct NormCase {
  const char* name;
  bool rms;
  // Goes under the square root. For inputs within -1 to 1 the mean square is at most 1, so the 2.0
  // case makes this the larger term and a misplaced epsilon shows at once.
  float eps;
  Layout layout;
  float offset;  // shifts the input so mean and variance matter
};

// Statistics belong to one row along dimension 0, so the 5 * 3 * 2 = 30 rows each get their own
// mean and variance.
TEST(OpsNorm, MatchesReferencePerRow) {
  const NormCase cases[] = {
      {"norm contiguous", false, 1e-5f, Layout::Contiguous, 3.0f},
      {"norm permuted, large eps", false, 0.5f, Layout::Permuted, -2.0f},
      {"norm transposed", false, 1e-6f, Layout::Transposed, 0.0f},
      {"rms contiguous", true, 1e-6f, Layout::Contiguous, 0.5f},
      {"rms permuted, large eps", true, 2.0f, Layout::Permuted, 0.0f},
      {"rms transposed", true, 1e-5f, Layout::Transposed, -1.0f},
  };
  uint32_t seed = 40;
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    // 37 is not a multiple of 4, 8 or 16, which leaves a remainder for a kernel that works in
    // vector blocks.
    const int64_t ne[4] = {37, 5, 3, 2};
    ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, c.layout, seed++, c.offset - 1.0f, c.offset + 1.0f);
    ggml_tensor* out = c.rms ? ggml_rms_norm(ctx.get(), a, c.eps) : ggml_norm(ctx.get(), a, c.eps);
    // Exact equality is right here because the epsilon is only stored, with no arithmetic on it.
    EXPECT_EQ(softmax_param_f32(out, 0), c.eps);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
          double sum = 0, sum2 = 0;
          for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
            const double x = get_element(a, i0, i1, i2, i3);
            sum += x;
            sum2 += x * x;
          }
          const double mean = sum / ne[0];
          // A second pass around the finished mean avoids the cancellation that sum2 / n - mean *
          // mean suffers when the offset is large against the spread.
          double var = 0;
          for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
            const double d = get_element(a, i0, i1, i2, i3) - mean;
            var += d * d;
          }
          // Divides by n, not n - 1: the row 1, 2, 3, 4 has mean 2.5 and variance 5 / 4 = 1.25.
          var /= ne[0];
          for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
            const double x = get_element(a, i0, i1, i2, i3);
            expected.push_back(c.rms ? x / std::sqrt(sum2 / ne[0] + c.eps) : (x - mean) / std::sqrt(var + c.eps));
          }
        }
    // The ratio sets the error against the tolerances passed in, so 1.0 is the limit and not an
    // error size.
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-6, 1e-5), 1.0);
  }
}

TEST(OpsNorm, InplaceNormalisesTheOperand) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
  fill_values(a, {1.0f, 2.0f, 3.0f, 4.0f});
  // With an epsilon of 0 the expected result is exactly x divided by the root mean square: (1 + 4
  // + 9 + 16) / 4 = 7.5, whose root is about 2.7386, so the first element becomes about 0.3651.
  ggml_tensor* out = ggml_rms_norm_inplace(ctx.get(), a, 0.0f);
  ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
  const double rms = std::sqrt(30.0 / 4.0);
  // Reads the operand and not the returned node, which shows that the result landed in the
  // operand's own memory.
  const std::vector<double> got = read_all(a);
  for (int i = 0; i < 4; ++i) {
    // i + 1 restates the original input, because the tensor has been overwritten by now.
    EXPECT_NEAR(got[static_cast<size_t>(i)], (i + 1) / rms, 1e-6);
  }
}

struct SoftMaxCase {
  const char* name;
  // Multiplies the input before the mask is added, so the mask itself is not scaled.
  float scale;
  float max_bias;
  bool with_mask;
  ggml_type mask_type;
  // Left at zeros when with_mask is false, since no mask is created then. Rows beyond the input's
  // 5 are not read by the reference, and dimensions 2 and 3 repeat by modulo.
  int64_t mask_ne[4];
};

// Gives the factor applied to the mask for head h; n_head must be at least 1 for the logarithm.
// With max_bias 8 and 6 heads, n2 is 4, m0 is 0.25 and m1 is 0.5, so heads 0 to 3 get 0.25,
// 0.0625, 0.015625 and 0.00390625, and heads 4 and 5 get 0.5 and 0.125.
double softmax_alibi_slope(float max_bias, int64_t n_head, int64_t h) {
  // A slope of 1 adds the mask unchanged, so callers need no separate path for cases without a
  // bias.
  if (max_bias <= 0.0f) {
    return 1.0;
  }
  const int64_t n2 = static_cast<int64_t>(1) << static_cast<int>(std::floor(std::log2(static_cast<double>(n_head))));
  const double m0 = std::pow(2.0, -max_bias / n2);
  const double m1 = std::pow(2.0, -max_bias / 2.0 / n2);
  // m0 is m1 squared, so the odd powers of m1 fall between the powers of m0 and no two heads share
  // a slope.
  return h < n2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n2) + 1);
}

TEST(OpsSoftMax, MatchesReferenceWithMaskScaleAndAlibi) {
  const int64_t ne[4] = {11, 5, 6, 2};  // 6 heads: not a power of two, so both slope series are used
  const SoftMaxCase cases[] = {
      {"plain", 1.0f, 0.0f, false, GGML_TYPE_F32, {0, 0, 0, 0}},
      {"scaled", 0.125f, 0.0f, false, GGML_TYPE_F32, {0, 0, 0, 0}},
      {"f32 mask, every head and batch", 0.5f, 0.0f, true, GGML_TYPE_F32, {11, 5, 6, 2}},
      {"f16 mask broadcast over heads, extra rows", 2.0f, 0.0f, true, GGML_TYPE_F16, {11, 8, 1, 1}},
      {"f16 mask tiled over heads", 1.0f, 0.0f, true, GGML_TYPE_F16, {11, 5, 3, 2}},
      {"alibi", 0.7f, 8.0f, true, GGML_TYPE_F16, {11, 5, 1, 1}},
  };
  uint32_t seed = 60;
  for (const SoftMaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, seed++, -3.0f, 3.0f);
    ggml_tensor* mask = nullptr;
    if (c.with_mask) {
      mask = make_input(ctx.get(), c.mask_type, c.mask_ne, Layout::Contiguous, seed++, -2.0f, 2.0f);
      // a masked-out position in every row of the first head
      for (int64_t i1 = 0; i1 < mask->ne[1]; ++i1) {
        // The column moves with the row: 0, 3, 6, 9, 1 and so on. Only one position per row is
        // masked, so ten finite values remain and the row's sum cannot be zero.
        set_element(mask, (i1 * 3) % 11, i1, 0, 0, -INFINITY);
      }
    }
    // The plain case goes through ggml_soft_max, yet the checks below still expect it to store
    // scale 1 and bias 0.
    ggml_tensor* out = c.with_mask || c.scale != 1.0f ? ggml_soft_max_ext(ctx.get(), a, mask, c.scale, c.max_bias)
                                                      : ggml_soft_max(ctx.get(), a);
    EXPECT_EQ(softmax_param_f32(out, 0), c.scale);
    EXPECT_EQ(softmax_param_f32(out, 1), c.max_bias);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
          std::vector<double> w;
          double max = -INFINITY;
          for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
            double v = c.scale * get_element(a, i0, i1, i2, i3);
            if (mask != nullptr) {
              // The slope follows the input's head while the mask plane wraps around. With 3 mask
              // planes and 6 heads, head 4 reads plane 1 but keeps its own slope.
              v += softmax_alibi_slope(c.max_bias, ne[2], i2) *
                   get_element(mask, i0, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
            }
            w.push_back(v);
            max = std::max(max, v);
          }
          double sum = 0;
          for (double& v : w) {
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the
            // sum is at least 1. The common factor cancels in the division, and a masked -inf
            // becomes exactly 0.
            v = std::exp(v - max);
            sum += v;
          }
          for (double v : w) {
            expected.push_back(v / sum);
          }
        }
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-7, 1e-5), 1.0);
  }
}

TEST(OpsSoftMax, MaskedPositionsGetZero) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 1);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 4, 1);
  // The largest input, 5, sits under the mask, so any leak would dominate the row.
  fill_values(a, {1.0f, 5.0f, 2.0f, 3.0f});
  fill_values(mask, {0.0f, -INFINITY, 0.0f, -1e9f});  // -1e9 becomes -inf in half precision
  ggml_tensor* out = ggml_soft_max_ext(ctx.get(), a, mask, 1.0f, 0.0f);
  ASSERT_EQ(compute(ctx.get(), out, 1), GGML_STATUS_SUCCESS);
  const std::vector<double> got = read_all(out);
  // Exact zero is required, since a tolerance would hide a tiny weight left on a masked position.
  EXPECT_EQ(got[1], 0.0);
  EXPECT_EQ(got[3], 0.0);
  // Only the inputs 1 and 2 survive, which gives about 0.2689 here and 0.7311 for the other.
  EXPECT_NEAR(got[0], std::exp(1.0) / (std::exp(1.0) + std::exp(2.0)), 1e-6);
  EXPECT_NEAR(got[2], std::exp(2.0) / (std::exp(1.0) + std::exp(2.0)), 1e-6);
}

TEST(OpsSoftMaxDeath, AlibiWithoutMaskAborts) {
  // This style starts the child by running the test binary again instead of continuing from a bare
  // fork, which matters when the process may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20);
        ggml_soft_max_ext(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 2), nullptr, 1.0f, 8.0f);
      },
      "GGML_ASSERT");
}

}  // namespace
