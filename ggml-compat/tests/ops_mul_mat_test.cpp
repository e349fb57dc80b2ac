// mul_mat for every weight type against a double-precision loop over the dequantised weights and
// the activations as the CPU converts them (to the weight type's vec_dot_type).
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

// Weights [k, n, a2, a3] in the given type: random floats through the reference quantiser.
ggml_tensor* make_weights(ggml_context* ctx, ggml_type type, const int64_t (&ne)[4], Layout layout, uint32_t seed) {
  // These types store each element on its own, so the general input helper can lay them out; the
  // block formats below need whole rows quantised at once.
  if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
    return make_input(ctx, type, ne, layout, seed);
  }
  // Only axes 1 and 2 are swapped, because a quantised row must stay contiguous along axis 0. For
  // [64, 19, 2, 1] the storage is [64, 2, 19, 1], and the permuted view has the requested shape
  // again, with nb[1] spanning two rows and nb[2] one.
  ggml_tensor* w = layout == Layout::Permuted
                       ? ggml_permute(ctx, ggml_new_tensor_4d(ctx, type, ne[0], ne[2], ne[1], ne[3]), 0, 2, 1, 3)
                       : ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
  // Scratch for a single float row, refilled with a new seed for each weight row.
  ggml_tensor* source = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne[0]);
  for (int64_t i3 = 0; i3 < ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
        fill_uniform(source, seed++);
        // Addressing through nb makes the same loop serve both layouts.
        char* row = static_cast<char*>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
        // Quantises one row of ne[0] values without an importance matrix; ne[0] must be a multiple
        // of the type's block size.
        ggml_quantize_chunk(type, static_cast<const float*>(source->data), row, 0, 1, ne[0], nullptr);
      }
  return w;
}

std::vector<double> weight_row(const ggml_tensor* w, int64_t i1, int64_t i2, int64_t i3) {
  if (!ggml_is_quantized(w->type)) {
    std::vector<double> row;
    for (int64_t i0 = 0; i0 < w->ne[0]; ++i0) {
      row.push_back(get_element(w, i0, i1, i2, i3));
    }
    return row;
  }
  // Quantised values are packed in blocks and have no address of their own, so the whole row is
  // decoded at once.
  std::vector<float> values(static_cast<size_t>(w->ne[0]));
  const char* row = static_cast<const char*>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
  ggml_get_type_traits(w->type)->to_float(row, values.data(), w->ne[0]);
  return std::vector<double>(values.begin(), values.end());
}

// Q4_1 / Q5_1 weights: the CPU adds each block's min times the activation block's stored sum
// (a half), instead of the min times the exact sum of the decoded activations.
double q8_1_min_correction(const ggml_tensor* a, int64_t i1, int64_t i2, int64_t i3, const std::vector<float>& b_row,
                           const std::vector<double>& act) {
  // Converts the activations again because act holds only decoded values, while the stored block
  // sums are needed here. 64 values take two blocks of 36 bytes, 72 in all.
  std::vector<uint8_t> bytes(ggml_row_size(GGML_TYPE_Q8_1, static_cast<int64_t>(b_row.size())));
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_1)->from_float(b_row.data(), bytes.data(), static_cast<int64_t>(b_row.size()));
  const char* row = static_cast<const char*>(a->data) + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
  double correction = 0.0;
  for (size_t blk = 0; blk < b_row.size() / 32; ++blk) {
    ggml_fp16_t m_bits, s_bits;
    // Both block formats start with a two-byte half scale, and the second half is the min here and
    // the sum in the activation block. With 20-byte Q4_1 blocks, the min of block 1 is at byte 22.
    std::memcpy(&m_bits, row + blk * ggml_type_size(a->type) + 2, 2);
    std::memcpy(&s_bits, bytes.data() + blk * 36 + 2, 2);
    const double m = ggml_fp16_to_fp32(m_bits);
    double exact = 0.0;
    for (size_t t = 32 * blk; t < 32 * blk + 32; ++t) {
      exact += m * act[t];
    }
    // The caller's dot already contains the exact term, so only the difference is returned. With
    // min -0.5, stored sum 3.0 and exact sum 3.001, it is -1.5 + 1.5005 = 0.0005.
    correction += m * ggml_fp16_to_fp32(s_bits) - exact;
  }
  return correction;
}

// k is the row length shared by weights and activations. Quantised types need a multiple of their
// block size, 32 or 256 in this table; the float types use 37, which leaves a remainder after any
// even vector width.
struct MulMatCase {
  ggml_type type;
  int64_t k;
  Layout layout_a;
  Layout layout_b;
};

TEST(OpsMulMat, EveryWeightTypeMatchesReferenceWithBroadcast) {
  const MulMatCase cases[] = {
      {GGML_TYPE_F32, 37, Layout::Contiguous, Layout::Contiguous},
      {GGML_TYPE_F32, 37, Layout::Permuted, Layout::Permuted},
      {GGML_TYPE_F16, 37, Layout::Contiguous, Layout::Permuted},
      {GGML_TYPE_BF16, 37, Layout::Permuted, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 64, Layout::Contiguous, Layout::Permuted},
      {GGML_TYPE_Q4_1, 64, Layout::Permuted, Layout::Contiguous},
      {GGML_TYPE_Q5_0, 96, Layout::Contiguous, Layout::Contiguous},
      {GGML_TYPE_Q5_1, 64, Layout::Contiguous, Layout::Permuted},
      {GGML_TYPE_Q8_0, 64, Layout::Permuted, Layout::Permuted},
      {GGML_TYPE_Q2_K, 256, Layout::Contiguous, Layout::Contiguous},
      {GGML_TYPE_Q3_K, 256, Layout::Contiguous, Layout::Permuted},
      {GGML_TYPE_Q4_K, 512, Layout::Contiguous, Layout::Contiguous},
      {GGML_TYPE_Q5_K, 256, Layout::Permuted, Layout::Contiguous},
      {GGML_TYPE_Q6_K, 256, Layout::Contiguous, Layout::Contiguous},
  };
  uint32_t seed = 7;
  for (const MulMatCase& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " a " + layout_name(c.layout_a) + " b " +
                 layout_name(c.layout_b));
    ContextPtr ctx = make_context();
    const int64_t ne_a[4] = {c.k, 19, 2, 1};
    const int64_t ne_b[4] = {c.k, 5, 4, 3};  // each weight matrix serves 2 x 3 activation matrices
    ggml_tensor* a = make_weights(ctx.get(), c.type, ne_a, c.layout_a, seed);
    ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F32, ne_b, c.layout_b, seed + 1000);
    seed += 17;
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    ASSERT_EQ(out->type, GGML_TYPE_F32);
    // The loops below index out with these fixed sizes, so a wrong shape must stop the test here.
    ASSERT_EQ(out->ne[0], 19);
    ASSERT_EQ(out->ne[1], 5);
    ASSERT_EQ(out->ne[2], 4);
    ASSERT_EQ(out->ne[3], 3);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

    // The type the CPU converts activations to before the dot product; it depends on the weight
    // type.
    const ggml_type vec_dot_type = ggml_get_type_traits_cpu(c.type)->vec_dot_type;
    double worst = 0.0;
    for (int64_t i3 = 0; i3 < 3; ++i3)
      for (int64_t i2 = 0; i2 < 4; ++i2)
        for (int64_t j = 0; j < 5; ++j) {
          std::vector<float> b_row;
          for (int64_t t = 0; t < c.k; ++t) {
            // Gathers the row element by element, since a permuted b need not store it
            // contiguously.
            b_row.push_back(static_cast<float>(get_element(b, t, j, i2, i3)));
          }
          // The reference uses activations after the same lossy conversion, so that loss does not
          // have to be covered by the tolerance.
          const std::vector<double> act = through_activation_format(vec_dot_type, b_row);
          for (int64_t i = 0; i < 19; ++i) {
            // Broadcast mapping: i2 = 0, 1, 2, 3 use weight matrices 0, 0, 1, 1, and i3 / 3 is
            // always 0.
            const std::vector<double> w = weight_row(a, i, i2 / 2, i3 / 3);
            double dot = 0.0, magnitude = 0.0;
            for (int64_t t = 0; t < c.k; ++t) {
              dot += w[t] * act[t];
              // Summing absolute values scales the tolerance to the size of the terms, because
              // rounding error stays even when they cancel to a dot near zero. A magnitude of 10
              // allows 1e-6 + 2e-5 = 2.1e-5.
              magnitude += std::fabs(w[t] * act[t]);
            }
            // In this table only Q4_1 and Q5_1 weights take this branch.
            if (vec_dot_type == GGML_TYPE_Q8_1) {
              dot += q8_1_min_correction(a, i, i2 / 2, i3 / 3, b_row, act);
            }
            const double got = get_element(out, i, j, i2, i3);
            // float accumulation over blocks; tight enough to notice unconverted activations
            worst = std::max(worst, std::fabs(got - dot) / (1e-6 + 2e-6 * magnitude));
          }
        }
    EXPECT_LE(worst, 1.0);
  }
}

TEST(OpsMulMat, ActivationsAlreadyInTheDotTypeAreUsedAsGiven) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 32, 3);
  // F16 is also the dot type of F16 weights, so b needs no conversion and the reference can read
  // both tensors directly.
  ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 32, 2);
  fill_uniform(a, 1);
  fill_uniform(b, 2);
  ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
  ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
  for (int64_t j = 0; j < 2; ++j)
    for (int64_t i = 0; i < 3; ++i) {
      double dot = 0.0;
      for (int64_t t = 0; t < 32; ++t) {
        dot += get_element(a, t, i, 0, 0) * get_element(b, t, j, 0, 0);
      }
      EXPECT_NEAR(get_element(out, i, j, 0, 0), dot, 1e-5);
    }
}

TEST(OpsMulMat, PrecisionFlagIsStoredAndIgnored) {
  ContextPtr ctx = make_context();
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 3);
  ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 2);
  fill_uniform(a, 3);
  fill_uniform(b, 4);
  ggml_tensor* plain = ggml_mul_mat(ctx.get(), a, b);
  ggml_tensor* precise = ggml_mul_mat(ctx.get(), a, b);
  // The flag is written into the node after it is built, so plain and precise differ in nothing
  // else and share the same operands.
  ggml_mul_mat_set_prec(precise, GGML_PREC_F32);
  EXPECT_EQ(precise->op_params[0], GGML_PREC_F32);
  ASSERT_EQ(compute(ctx.get(), plain, 1), GGML_STATUS_SUCCESS);
  ASSERT_EQ(compute(ctx.get(), precise, 1), GGML_STATUS_SUCCESS);
  // Compares bytes, not values within a tolerance, so any change of arithmetic path that alters a
  // single bit fails.
  EXPECT_EQ(raw_bytes(plain), raw_bytes(precise));
}

// The weights are square so that their row length still matches b after the transpose; the shapes
// agree and only the swapped strides are left to trigger the assertion.
TEST(OpsMulMatDeath, TransposedWeightsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20);
        ggml_tensor* a = ggml_transpose(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 4));
        ggml_mul_mat(ctx.get(), a, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 2));
      },
      "GGML_ASSERT");
}

}  // namespace
