// group_norm against a double-precision loop over each group of channels.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace ggml_test;

namespace {

// One row of the table below. ne is the logical shape, with channels in ne[2] and batch in ne[3];
// layout changes only how those elements lie in memory, so the expected values do not depend on
// it.
struct GroupNormCase {
  const char* name;
  int64_t ne[4];
  int n_groups;
  float eps;
  Layout layout;
};

// Expected values in logical order; channels per group = ceil(ne2 / n_groups).
std::vector<double> reference_group_norm(const ggml_tensor* a, int n_groups, float eps) {
  const int64_t channels = a->ne[2];
  // Rounds up: 7 channels in 3 groups give (7 + 2) / 3 = 3, so groups of 3, 3 and 1. With 6
  // channels in 4 groups it is 2, the channels run out after three groups, and the loop below
  // never visits the empty fourth, so count cannot be 0.
  const int64_t per_group = (channels + n_groups - 1) / n_groups;
  std::vector<double> mean(static_cast<size_t>(channels * a->ne[3]));
  std::vector<double> inv_std(mean.size());
  for (int64_t i3 = 0; i3 < a->ne[3]; ++i3) {
    for (int64_t c0 = 0; c0 < channels; c0 += per_group) {
      const int64_t c1 = std::min(channels, c0 + per_group);
      double sum = 0, count = 0;
      for (int64_t i2 = c0; i2 < c1; ++i2)
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
            sum += get_element(a, i0, i1, i2, i3);
            count += 1;
          }
      const double m = sum / count;
      double var = 0;
      for (int64_t i2 = c0; i2 < c1; ++i2)
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
            const double d = get_element(a, i0, i1, i2, i3) - m;
            var += d * d;
          }
      // Divides by the full element count, not count - 1.
      var /= count;
      // The group's statistics are copied to each of its channels, so the second pass can look
      // them up by channel without knowing the group bounds.
      for (int64_t i2 = c0; i2 < c1; ++i2) {
        mean[static_cast<size_t>(i3 * channels + i2)] = m;
        // eps is added to the variance inside the root, which keeps a constant group finite.
        inv_std[static_cast<size_t>(i3 * channels + i2)] = 1.0 / std::sqrt(var + eps);
      }
    }
  }
  std::vector<double> expected;
  for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < channels; ++i2)
      for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
          const size_t k = static_cast<size_t>(i3 * channels + i2);
          expected.push_back((get_element(a, i0, i1, i2, i3) - mean[k]) * inv_std[k]);
        }
  return expected;
}

TEST(OpsGroupNorm, MatchesReference) {
  const GroupNormCase cases[] = {
      {"one group over a whole [C, T] map", {29, 17, 1, 1}, 1, 1e-5f, Layout::Contiguous},
      {"three groups of two channels, batch of two", {5, 4, 6, 2}, 3, 1e-6f, Layout::Contiguous},
      {"three groups over seven channels (last group smaller)", {3, 5, 7, 1}, 3, 1e-5f, Layout::Permuted},
      {"four groups over six channels (last group empty)", {4, 3, 6, 1}, 4, 1e-5f, Layout::Contiguous},
      {"one channel per group, strided rows, large eps", {6, 5, 3, 2}, 3, 0.5f, Layout::Transposed},
  };
  uint32_t seed = 900;
  for (const GroupNormCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, c.ne, c.layout, seed++, 1.0f, 4.0f);
    ggml_tensor* out = ggml_group_norm(ctx.get(), a, c.n_groups, c.eps);
    EXPECT_EQ(out->op, GGML_OP_GROUP_NORM);
    EXPECT_EQ(out->op_params[0], c.n_groups);
    float eps;
    // op_params holds 32-bit integers, so the float's bits are copied out rather than converted;
    // that makes the exact comparison valid.
    std::memcpy(&eps, &out->op_params[1], sizeof eps);
    EXPECT_EQ(eps, c.eps);
    // Building the op computes nothing, so this has to run before out is read.
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    EXPECT_LE(worst_error_ratio(read_all(out), reference_group_norm(a, c.n_groups, c.eps), 1e-5, 1e-5), 1.0);
  }
}

TEST(OpsGroupNorm, InplaceNormalisesTheOperand) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {4, 3, 4, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 3, -2.0f, 5.0f);
  // Must be taken before compute, which overwrites a with the result.
  const std::vector<double> expected = reference_group_norm(a, 2, 1e-5f);
  ggml_tensor* out = ggml_group_norm_inplace(ctx.get(), a, 2, 1e-5f);
  ASSERT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
  // Reads a rather than out, to prove the result landed in the operand's own memory.
  EXPECT_LE(worst_error_ratio(read_all(a), expected, 1e-5, 1e-5), 1.0);
}

TEST(OpsGroupNorm, CpuRefusesF16) {
  ContextPtr ctx = make_context(1 << 20);
  ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 4, 3, 2);
  fill_uniform(a, 5);
  // Building the node succeeds; the unsupported type shows up only as a failed status from
  // compute.
  EXPECT_EQ(compute(ctx.get(), ggml_group_norm(ctx.get(), a, 1, 1e-5f), 2), GGML_STATUS_FAILED);
}

TEST(OpsGroupNormDeath, NoGroupsAborts) {
  // Re-executes the test binary for the child instead of only forking, which matters once threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20);
        ggml_group_norm(ctx.get(), ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), 0, 1e-5f);
      },
      "GGML_ASSERT");
}

}  // namespace
