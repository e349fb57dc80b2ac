// The matrix product's dot path in every kernel family gives, for each output element, the bits
// of the weight type's vec_dot on that weight row and the activation row in its activation
// format, however the rows are grouped: several weight rows per kernel call, blocks of weight rows
// by activation rows, mat-vec tiles sized by bytes and by thread count.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

// The expected value for each output element comes from one vec_dot call on a single weight row
// and a single converted activation row. The kernels may group rows freely, but the bits must
// match that one-row result.
TEST(MulMatRows, EveryElementIsTheOneRowDotOfItsRows) {
  struct Case {
    const char* name;
    ggml_type type;
    int64_t k, m, n;  // reduced length, weight rows, activation rows
  };
  // k has to be a whole number of blocks for the quantized types: 256 per Q4_K super-block and 32
  // per Q8_0 block, so 416 is 13 blocks. The float types take odd lengths such as 83 or 211. Row
  // counts such as 1031 = 4 * 257 + 3 leave a remainder after groups of four.
  const Case cases[] = {
      {"q4_K mat-vec, rows not a multiple of 4", GGML_TYPE_Q4_K, 512, 1031, 1},
      {"q4_K mat-vec, three super-blocks, few rows", GGML_TYPE_Q4_K, 768, 7, 1},
      {"q4_K, several activation rows", GGML_TYPE_Q4_K, 256, 45, 3},
      {"q4_K mat-vec, one super-block, a row past a multiple of 4", GGML_TYPE_Q4_K, 256, 13, 1},
      {"q4_K mat-vec, decoder width", GGML_TYPE_Q4_K, 1024, 70, 1},
      {"q8_0 mat-vec", GGML_TYPE_Q8_0, 224, 301, 1},
      {"q8_0 tiles, one block (no whole step), two activation rows left", GGML_TYPE_Q8_0, 32, 9, 5},
      {"q8_0 tiles, one whole step, one activation row left", GGML_TYPE_Q8_0, 128, 16, 4},
      {"q8_0 tiles, steps and tail blocks, a two-row tile after a full one", GGML_TYPE_Q8_0, 416, 23, 17},
      {"q8_0 tiles, two blocks of activation rows and one row over", GGML_TYPE_Q8_0, 96, 8, 31},
      {"q8_0 tiles, fewer weight rows than a tile row", GGML_TYPE_Q8_0, 64, 3, 6},
      {"f16 mat-vec", GGML_TYPE_F16, 83, 203, 1},
      {"f16 mat-vec, decoder width", GGML_TYPE_F16, 384, 1031, 1},
      {"f16 mat-vec, every run length and a tail, few rows", GGML_TYPE_F16, 211, 7, 1},
      {"f16, several activation rows", GGML_TYPE_F16, 96, 37, 3},
      {"f16 mat-vec, activation row too long to widen once", GGML_TYPE_F16, 4101, 5, 1},
      {"f32 mat-vec, rows not a multiple of 4", GGML_TYPE_F32, 211, 45, 1},
      {"f32 mat-vec, shorter than one vector", GGML_TYPE_F32, 5, 9, 1},
      {"bf16 mat-vec", GGML_TYPE_BF16, 150, 13, 1},
  };
  uint32_t seed = 900;
  for (const Case& c : cases) {
    // The seed moves per case and not per level, so all levels of a case see the same weights and
    // activations. The step of 7 keeps seed and seed + 1 apart from those of the next case.
    seed += 7;
    for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
      SCOPED_TRACE(std::string(c.name) + " [level " + std::to_string(level) + "]");
      // Stays in scope for the whole iteration, so the product and the reference vec_dot below run
      // under the same limit.
      VecLevelLimit limit(level);
      ContextPtr ctx = make_context();
      ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), c.type, c.k, c.m);
      fill_quantized(a, seed);
      ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.k, c.n);
      fill_uniform(b, seed + 1);
      ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

      const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(c.type);
      const ggml_type act_type = traits->vec_dot_type;
      // Holds one activation row in the format vec_dot expects, and is overwritten for each j.
      std::vector<uint8_t> act(ggml_row_size(act_type, c.k));
      for (int64_t j = 0; j < c.n; ++j) {
        const auto* b_row = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + j * b->nb[1]);
        if (act_type == GGML_TYPE_F32) {
          std::memcpy(act.data(), b_row, act.size());
        } else {
          ggml_get_type_traits_cpu(act_type)->from_float(b_row, act.data(), c.k);
        }
        for (int64_t i = 0; i < c.m; ++i) {
          float want;
          // The last argument asks for one row, so the three stride arguments are 0.
          traits->vec_dot(static_cast<int>(c.k), &want, 0, static_cast<const char*>(a->data) + i * a->nb[1], 0,
                          act.data(), 0, 1);
          float got;
          std::memcpy(&got, static_cast<const char*>(out->data) + i * out->nb[0] + j * out->nb[1], sizeof got);
          // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different,
          // and a NaN matches if its bits are the same.
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "row " << i << ", column " << j << ": " << got << " vs " << want;
        }
      }
    }
  }
}

}  // namespace
