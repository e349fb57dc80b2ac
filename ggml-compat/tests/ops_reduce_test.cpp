// sum, sum_rows, mean, argmax and repeat against plain loops.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace ggml_test;

namespace {

// Reduces or tiles small tensors and checks the results against loops over get_element, so the
// layout and type of the source are hidden from the reference. Sums and means get small tolerances
// because the order of float additions affects them, while argmax and repeat must match exactly.
// In most tests same_bits_for_thread_counts runs the node and must pass before its output is read.
// The two argmax tests depend on one tie rule, the last index among equal maxima, so a change to
// it has to reach both.
TEST(OpsReduce, SumRowsAndMeanMatchReference) {
  const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
  const Layout layouts[] = {Layout::Contiguous, Layout::Permuted, Layout::Transposed};
  const int64_t ne[4] = {7, 5, 3, 2};
  uint32_t seed = 80;
  for (ggml_type type : types)
    for (Layout layout : layouts) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " " + layout_name(layout));
      ContextPtr ctx = make_context();
      // The range is centred on 1, which keeps most row sums away from zero, where a relative
      // tolerance means little.
      ggml_tensor* a = make_input(ctx.get(), type, ne, layout, seed++, -1.0f, 3.0f);
      ggml_tensor* sums = ggml_sum_rows(ctx.get(), a);
      ggml_tensor* means = ggml_mean(ctx.get(), a);
      // All three nodes read the same source but are run one by one below, so none relies on
      // another's result.
      ggml_tensor* total = ggml_sum(ctx.get(), a);
      ASSERT_EQ(sums->ne[0], 1);
      ASSERT_EQ(sums->ne[1], 5);
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), sums));
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), means));
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), total));
      std::vector<double> expected_sums, expected_means;
      double expected_total = 0;
      for (int64_t i3 = 0; i3 < ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < ne[2]; ++i2)
          for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
            double s = 0;
            for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
              // get_element returns what the tensor stores, so for the half types the reference
              // adds the already rounded values and the rounding does not count as error.
              s += get_element(a, i0, i1, i2, i3);
            }
            expected_sums.push_back(s);
            expected_means.push_back(s / ne[0]);
            expected_total += s;
          }
      EXPECT_LE(worst_error_ratio(read_all(sums), expected_sums, 1e-6, 1e-6), 1.0);
      EXPECT_LE(worst_error_ratio(read_all(means), expected_means, 1e-6, 1e-6), 1.0);
      // The total covers 7 * 5 * 3 * 2 = 210 elements and sits in a single element, so it is
      // compared with an absolute tolerance alone.
      EXPECT_NEAR(get_element(total, 0, 0, 0, 0), expected_total, 1e-4);
    }
}

TEST(OpsReduce, ArgmaxPicksTheLastOfEqualMaxima) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 5, 4);
  fill_values(a, {
                     1,  7,  3,  7,     2,   // tie between 1 and 3: last wins
                     -5, -4, -9, -4.5f, -6,  // all negative
                     0,  0,  0,  0,     0,   // all equal
                     9,  1,  2,  3,     4,   // first
                 });
  ggml_tensor* out = ggml_argmax(ctx.get(), a);
  ASSERT_EQ(out->type, GGML_TYPE_I32);
  ASSERT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
  // The row of equal zeros gives 4, its last index, and the all-negative row gives 1, which a
  // search starting from a maximum of 0 would miss.
  EXPECT_EQ(read_all(out), (std::vector<double>{3, 1, 4, 0}));
}

TEST(OpsReduce, ArgmaxMatchesReferenceOnRandomRows) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {37, 9, 1, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Transposed, 5);
  ggml_tensor* out = ggml_argmax(ctx.get(), a);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
  for (int64_t r = 0; r < ne[1]; ++r) {
    int64_t best = 0;
    for (int64_t i = 1; i < ne[0]; ++i) {
      // Using >= lets a later equal element replace the earlier one, the same tie rule as in the
      // test above; > would keep the first.
      if (get_element(a, i, r, 0, 0) >= get_element(a, best, r, 0, 0)) {
        best = i;
      }
    }
    // The output holds one index per row, so the row number is its position along dimension 0.
    EXPECT_EQ(get_element(out, r, 0, 0, 0), best) << "row " << r;
  }
}

TEST(OpsRepeat, TilesEveryDimensionForEachType) {
  const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I32};
  uint32_t seed = 90;
  for (ggml_type type : types) {
    SCOPED_TRACE(ggml_type_name(type));
    ContextPtr ctx = make_context();
    const int64_t ne_a[4] = {3, 2, 1, 2};
    // The wide range gives the I32 case many different whole numbers, so a misplaced tile shows up
    // there too.
    ggml_tensor* a = make_input(ctx.get(), type, ne_a, Layout::Permuted, seed++, -50.0f, 50.0f);
    // Only the sizes of this tensor matter. It is F32 for every case, and the type check below
    // shows that the output follows the source instead.
    ggml_tensor* shape = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 6, 4, 3, 2);
    ggml_tensor* out = ggml_repeat(ctx.get(), a, shape);
    ASSERT_EQ(out->type, type);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    // The bounds are the target sizes 6, 4, 3 and 2, which are 2, 2, 3 and 1 times the source's.
    // The modulo maps back, so i0 = 4 reads source element 1.
    for (int64_t i3 = 0; i3 < 2; ++i3)
      for (int64_t i2 = 0; i2 < 3; ++i2)
        for (int64_t i1 = 0; i1 < 4; ++i1)
          for (int64_t i0 = 0; i0 < 6; ++i0) expected.push_back(get_element(a, i0 % 3, i1 % 2, i2 % 1, i3 % 2));
    EXPECT_EQ(read_all(out), expected);
  }
}

}  // namespace
