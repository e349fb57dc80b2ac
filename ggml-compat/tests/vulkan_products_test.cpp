// The Vulkan device's products against the CPU kernels: mul_mat in its vector, tiled,
// register-blocked and broadcast forms for every weight type, im2col and the convolutions built
// on it, depthwise convolution, and flash attention.
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/src/vulkan/vk_registry.h"
#include "ggml-compat/tests/helpers/vulkan_op_table.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// Which of the table a suite runs.
enum class Only {
  nothing_left_out,
  vectors,       // the one-column products (the forms with and without subgroup reductions)
  many_columns,  // the products of more than 32 columns (the broadcast and blocked forms)
};

std::vector<VulkanOpCase> product_cases(Only only = Only::nothing_left_out) {
  VulkanOpTable table;
  auto add = [&table](std::string name, OpBuilder build, double abs_tol, double rel_tol,
                      OpBuilder reference = nullptr) {
    table.add(std::move(name), std::move(build), abs_tol, rel_tol, std::move(reference));
  };

  // im2col in both forms and the convolutions built on it.
  add(
      "im2col_1d_f32_to_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F16, {3, 4, 5, 1}), in.uniform(GGML_TYPE_F32, {17, 4, 2, 1}), 2, 0,
                           1, 0, 1, 0, false, GGML_TYPE_F16);
      },
      kExact, kExact);
  add(
      "im2col_2d_f32",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F32, {3, 3, 2, 3}), in.uniform(GGML_TYPE_F32, {11, 9, 2, 2}), 1, 2,
                           1, 1, 1, 2, true, GGML_TYPE_F32);
      },
      kExact, kExact);
  add(
      "im2col_2d_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F16, {2, 3, 3, 1}), in.uniform(GGML_TYPE_F16, {7, 6, 3, 1}), 2, 1,
                           0, 1, 1, 1, true, GGML_TYPE_F16);
      },
      kExact, kExact);
  add(
      "conv_1d",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_1d(ctx, in.uniform(GGML_TYPE_F16, {3, 4, 5, 1}), in.uniform(GGML_TYPE_F32, {17, 4, 2, 1}), 1,
                            1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_1d_strided",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_1d(ctx, in.uniform(GGML_TYPE_F16, {3, 6, 7, 1}), in.uniform(GGML_TYPE_F32, {40, 6, 1, 1}), 2,
                            1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_2d(ctx, in.uniform(GGML_TYPE_F16, {3, 3, 2, 4}), in.uniform(GGML_TYPE_F32, {9, 8, 2, 2}), 2, 1,
                            1, 1, 1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d_dw",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_2d_dw_direct(ctx, in.uniform(GGML_TYPE_F16, {3, 3, 1, 4}),
                                      in.uniform(GGML_TYPE_F32, {10, 9, 4, 2}), 1, 1, 1, 1, 1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d_dw_channels_innermost",
      [](ggml_context* ctx, OpInputs& in) {
        ggml_tensor* kernel = in.uniform(GGML_TYPE_F32, {5, 1, 1, 6});
        ggml_tensor* image = ggml_permute(ctx, in.uniform(GGML_TYPE_F32, {6, 17, 1, 1}), 2, 0, 1, 3);  // [W, H, C, N]
        return ggml_conv_2d_dw_direct(ctx, kernel, image, 2, 1, 2, 0, 2, 1);
      },
      kSumTol, kSumTol);
  // flash_attn_ext: one query and many, F32 and F16 keys and values, a padded causal mask, key
  // heads shared by query heads, the logit soft cap. Heads of 64 with 16 queries or more take the
  // tiled form: blocks of 64 queries and tiles of 64 keys with a part block and a part tile, fewer
  // keys than one softmax step, and rows whose every key is masked (more queries than keys); keys
  // and values whose rows start off a four-element boundary, which the tiled form (reading them
  // four at a time) leaves to the row form.
  struct Attention {
    const char* tag;
    int64_t d, n_q, n_kv, heads, kv_heads;
    ggml_type kv_type;
    bool mask;
    float softcap;
    int64_t kv_offset = 0;  // elements before the first key and value row
  };
  const Attention attentions[] = {
      {"decode_f16", 64, 1, 10, 6, 6, GGML_TYPE_F16, false, 0.0f},
      {"cross_f16_masked", 64, 7, 150, 4, 4, GGML_TYPE_F16, true, 0.0f},
      {"grouped_f32", 32, 5, 33, 8, 2, GGML_TYPE_F32, true, 0.0f},
      {"softcap_f32", 40, 3, 20, 2, 1, GGML_TYPE_F32, false, 30.0f},
      {"tiled_f32", 64, 70, 131, 3, 3, GGML_TYPE_F32, false, 0.0f},
      {"tiled_f16_masked", 64, 65, 77, 2, 2, GGML_TYPE_F16, true, 0.0f},
      {"tiled_grouped_f32_masked", 64, 33, 64, 4, 2, GGML_TYPE_F32, true, 0.0f},
      {"tiled_softcap_f16_few_keys", 64, 20, 5, 2, 1, GGML_TYPE_F16, false, 30.0f},
      {"tiled_rows_wholly_masked_f32", 64, 70, 40, 2, 2, GGML_TYPE_F32, true, 0.0f},
      {"tiled_shape_rows_off_quads_f16", 64, 40, 70, 2, 2, GGML_TYPE_F16, false, 0.0f, 2},
      {"tiled_shape_rows_off_quads_f32", 64, 40, 70, 2, 1, GGML_TYPE_F32, true, 0.0f, 1},
  };
  for (const Attention& a : attentions) {
    // Half values meet the CPU's half accumulator, rounded after every step.
    const double tol = a.kv_type == GGML_TYPE_F16 ? 2e-3 : kSumTol;
    add(
        std::string("flash_attn_") + a.tag,
        [a](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* q = in.uniform(GGML_TYPE_F32, {a.d, a.n_q, a.heads, 1});
          auto rows = [&] {
            if (a.kv_offset == 0) {
              return in.uniform(a.kv_type, {a.d, a.n_kv, a.kv_heads, 1});
            }
            ggml_tensor* all = in.uniform(a.kv_type, {a.kv_offset + a.d * a.n_kv * a.kv_heads, 1, 1, 1});
            const size_t es = ggml_type_size(a.kv_type);
            return ggml_view_3d(ctx, all, a.d, a.n_kv, a.kv_heads, a.d * es, a.d * a.n_kv * es, a.kv_offset * es);
          };
          ggml_tensor* k = rows();
          ggml_tensor* v = rows();
          const int64_t padded = (a.n_q + 7) / 8 * 8;
          ggml_tensor* mask =
              a.mask ? in.values(GGML_TYPE_F16, {a.n_kv, padded, 1, 1}, causal_mask(a.n_kv, padded)) : nullptr;
          return ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(a.d)), 0.0f, a.softcap);
        },
        tol, tol);
  }

  // mul_mat: the vector form (one column) and the tiled form, odd sizes, batches with repeated
  // weights, a transposed activation, every weight type.
  struct Product {
    ggml_type type;
    int64_t k, m, n, a2, b2, b3;
    Layout b_layout;
    ggml_type b_type = GGML_TYPE_F32;
  };
  const Product products[] = {
      {GGML_TYPE_F32, 70, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 70, 37, 19, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 33, 17, 5, 2, 6, 1, Layout::Permuted},
      {GGML_TYPE_F32, 130, 3, 40, 1, 2, 3, Layout::Permuted},
      {GGML_TYPE_F16, 70, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 96, 41, 23, 3, 6, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 33, 5, 17, 1, 2, 2, Layout::Permuted},
      {GGML_TYPE_F16, 54, 9, 1, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_F16, 54, 21, 30, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 64, 29, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_Q8_0, 96, 31, 13, 2, 4, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 256, 19, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 512, 23, 9, 1, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 64, 29, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 96, 31, 13, 2, 4, 1, Layout::Contiguous},
      // One column: an odd length over batches with repeated weights, and more rows than many
      // workgroups take.
      {GGML_TYPE_F32, 33, 70, 1, 2, 4, 1, Layout::Permuted},
      {GGML_TYPE_Q8_0, 96, 530, 1, 1, 3, 1, Layout::Contiguous},
      // One column whose F32 or F16 weight rows start on vector boundaries (the form with several
      // rows per subgroup and eight k a lane): rows not a multiple of the rows a subgroup or a
      // workgroup takes, a length not a multiple of eight (F32), shorter than one step of the
      // subgroup, batches with repeated weights, half activations.
      {GGML_TYPE_F16, 96, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 24, 5, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 100, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 12, 3, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 64, 70, 1, 2, 4, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 64, 45, 1, 3, 3, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 56, 9, 1, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      // The register-blocked form (64 x 32 tiles, 16 to 32 columns): edges short of the tile both
      // ways, batches with repeated weights, a permuted activation, every weight type.
      {GGML_TYPE_F32, 70, 67, 29, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 33, 130, 17, 2, 4, 1, Layout::Permuted},
      {GGML_TYPE_F16, 97, 65, 30, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 54, 40, 31, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 96, 70, 25, 1, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 160, 66, 20, 2, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 512, 40, 32, 1, 1, 1, Layout::Contiguous},
      // The broadcast form (16 x 128 tiles, from 33 columns): rows and columns short of the tile,
      // a second column per invocation only partly there or not at all, k short of a slice or
      // ending in a part slice, batches with repeated weights, a permuted activation, every
      // weight type.
      {GGML_TYPE_F32, 70, 67, 45, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 33, 130, 33, 2, 4, 1, Layout::Permuted},
      {GGML_TYPE_F16, 97, 65, 70, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 54, 40, 35, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 96, 70, 37, 1, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 160, 66, 40, 2, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 512, 40, 33, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 97, 65, 50, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F32, 70, 37, 150, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 20, 18, 64, 2, 4, 1, Layout::Permuted},
      {GGML_TYPE_F16, 97, 33, 200, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 54, 17, 129, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 96, 35, 130, 1, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_0, 64, 20, 70, 2, 2, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 256, 17, 65, 1, 1, 1, Layout::Contiguous},
      // The broadcast form reads b (and F32 or F16 weights) four k at a time, so it takes only K a
      // multiple of 4 (the odd K above take the blocked form): whole slices and a part slice, k short
      // of one slice, a permuted activation, half activations.
      {GGML_TYPE_F32, 68, 67, 45, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 36, 130, 33, 2, 4, 1, Layout::Permuted},
      {GGML_TYPE_F16, 100, 65, 70, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 12, 33, 200, 1, 2, 2, Layout::Contiguous},
      {GGML_TYPE_F16, 52, 40, 35, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
  };
  if (only != Only::nothing_left_out) {
    table = VulkanOpTable();  // the other families' cases stay in the full table only
  }
  for (const Product& p : products) {
    if ((only == Only::vectors && p.n != 1) || (only == Only::many_columns && p.n <= 32)) {
      continue;
    }
    const std::string name = std::string("mul_mat_") + ggml_type_name(p.type) + "_k" + std::to_string(p.k) + "_m" +
                             std::to_string(p.m) + "_n" + std::to_string(p.n) + "_b" + std::to_string(p.b2) + "x" +
                             std::to_string(p.b3) + "_" + ggml_test::layout_name(p.b_layout) +
                             (p.b_type == GGML_TYPE_F16 ? "_f16_activations" : "");
    auto product = [p](ggml_context* ctx, OpInputs& in) {
      ggml_tensor* a = in.uniform(p.type, {p.k, p.m, p.a2, 1});
      ggml_tensor* b = in.uniform(p.b_type, {p.k, p.n, p.b2, p.b3}, p.b_layout);
      return ggml_mul_mat(ctx, a, b);
    };
    if (!ggml_is_quantized(p.type)) {
      add(name, product, kSumTol, kSumTol);
      continue;
    }
    // Against the CPU's own product, and, more tightly, against the F32 product over the
    // CPU's decoding of the same blocks.
    add(name, product, quantised_activation_tol(p.k), 1e-2);
    add(name + "_decoded", product, kSumTol, kSumTol, [p](ggml_context* ctx, OpInputs& in) {
      ggml_tensor* a = in.uniform(p.type, {p.k, p.m, p.a2, 1});
      ggml_tensor* b = in.uniform(GGML_TYPE_F32, {p.k, p.n, p.b2, p.b3}, p.b_layout);
      ggml_tensor* decoded = ggml_cpy(ctx, a, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.k, p.m, p.a2, 1));
      return ggml_mul_mat(ctx, decoded, b);
    });
  }
  // Activations whose rows start off the four-element boundaries the broadcast form reads at (a
  // view one element in, with rows 37 apart or 40 apart): those products take the blocked form.
  if (only != Only::vectors) {
    for (const int64_t stride : {37, 40}) {
      add(
          "mul_mat_f32_k36_m40_n50_view_one_in_rows_" + std::to_string(stride) + "_apart",
          [stride](ggml_context* ctx, OpInputs& in) {
            ggml_tensor* a = in.uniform(GGML_TYPE_F32, {36, 40, 1, 1});
            ggml_tensor* base = in.uniform(GGML_TYPE_F32, {stride, 51, 1, 1});
            ggml_tensor* b = ggml_view_2d(ctx, base, 36, 50, base->nb[1], sizeof(float));
            return ggml_mul_mat(ctx, a, b);
          },
          kSumTol, kSumTol);
    }
  }
  // One column with F16 weight rows on eight-element boundaries but a length that is not a
  // multiple of eight (rows of 100 taken from rows 104 apart), and weights or activations whose
  // rows start off the boundaries the vector reads need (a view one element in).
  if (only != Only::many_columns) {
    add(
        "mul_mat_f16_k100_m37_n1_view_of_rows_104_apart",
        [](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* base = in.uniform(GGML_TYPE_F16, {104, 37, 1, 1});
          ggml_tensor* a = ggml_view_2d(ctx, base, 100, 37, base->nb[1], 0);
          return ggml_mul_mat(ctx, a, in.uniform(GGML_TYPE_F32, {100, 1, 1, 1}));
        },
        kSumTol, kSumTol);
    add(
        "mul_mat_f16_k64_m21_n1_weights_one_in",
        [](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* base = in.uniform(GGML_TYPE_F16, {64 * 21 + 1, 1, 1, 1});
          ggml_tensor* a =
              ggml_view_2d(ctx, base, 64, 21, 64 * ggml_type_size(GGML_TYPE_F16), ggml_type_size(GGML_TYPE_F16));
          return ggml_mul_mat(ctx, a, in.uniform(GGML_TYPE_F32, {64, 1, 1, 1}));
        },
        kSumTol, kSumTol);
    add(
        "mul_mat_f32_k64_m21_n1_activations_one_in",
        [](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* base = in.uniform(GGML_TYPE_F32, {65, 1, 1, 1});
          ggml_tensor* b = ggml_view_1d(ctx, base, 64, sizeof(float));
          return ggml_mul_mat(ctx, in.uniform(GGML_TYPE_F32, {64, 21, 1, 1}), b);
        },
        kSumTol, kSumTol);
  }
  return table.take();
}

}  // namespace

namespace ggml_test {

INSTANTIATE_TEST_SUITE_P(Products, VulkanOps, ::testing::ValuesIn(product_cases()), vulkan_case_name);

// The one-column products again through the shared-memory reduction, on a device that has subgroup
// arithmetic (where it has none, the table above runs them that way already).
class VulkanVectorsWithoutSubgroups : public VulkanOps {
 protected:
  void SetUp() override {
    VulkanOps::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
      ggml_compat_vulkan_use_subgroups(first_vulkan_device(), false);
    }
  }
  void TearDown() override {
    if (first_vulkan_device() != nullptr) {
      ggml_compat_vulkan_use_subgroups(first_vulkan_device(), true);
    }
  }
};

TEST_P(VulkanVectorsWithoutSubgroups, MatchesTheCpu) { expect_matches_cpu(backend_.get(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(SharedMemory, VulkanVectorsWithoutSubgroups, ::testing::ValuesIn(product_cases(Only::vectors)),
                         vulkan_case_name);

// The products of many columns again through the register-blocked form, which a hardware GPU
// takes for them, on a device that takes the broadcast form (where it does not, the table above
// runs them that way already).
class VulkanProductsWithoutBroadcast : public VulkanOps {
 protected:
  void SetUp() override {
    VulkanOps::SetUp();
    if (!IsSkipped() && !HasFatalFailure() && !ggml_compat_vulkan_use_broadcast(first_vulkan_device(), false)) {
      GTEST_SKIP() << "this device takes the register-blocked form for every product already";
    }
  }
  void TearDown() override {
    if (first_vulkan_device() != nullptr) {
      ggml_compat_vulkan_use_broadcast(first_vulkan_device(), true);
    }
  }
};

TEST_P(VulkanProductsWithoutBroadcast, MatchesTheCpu) { expect_matches_cpu(backend_.get(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Blocked, VulkanProductsWithoutBroadcast,
                         ::testing::ValuesIn(product_cases(Only::many_columns)), vulkan_case_name);

}  // namespace ggml_test
