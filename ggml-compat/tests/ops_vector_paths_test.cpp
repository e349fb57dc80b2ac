// Every vector kernel family this processor runs against the portable kernels, on odd shapes
// (vector tails) and strided views, and each family's result the same for any thread count.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

// Level 0, the portable kernels, is left out because it is the reference. Lower levels are listed
// too, so a processor that supports level 2 gives {1, 2} and both families are tested. An empty
// list makes the comparing tests skip.
std::vector<int> vector_levels() {
  std::vector<int> levels;
  for (int level = 1; level <= ggml_compat_vec_level_supported(); ++level) {
    levels.push_back(level);
  }
  return levels;
}

const char* level_name(int level) { return level == 1 ? "avx2" : level == 2 ? "avx512" : "portable"; }

// build is called once per level in a new context, so it must depend on nothing but its seed;
// otherwise two levels would be compared on different inputs.
struct OpCase {
  const char* name;
  // builds the node on fresh inputs (the same inputs for the same seed)
  std::function<ggml_tensor*(ggml_context*, uint32_t)> build;
  double abs_tol;  // 0 with rel_tol 0: every bit must match
  double rel_tol;
};

// Missing trailing dimensions become 1, so {37, 5} turns into [37, 5, 1, 1]. ne has four slots, so
// dims may hold at most four sizes.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> dims, Layout layout, uint32_t seed,
                   float lo = -1.0f, float hi = 1.0f) {
  int64_t ne[4] = {1, 1, 1, 1};
  int d = 0;
  for (int64_t n : dims) {
    ne[d++] = n;
  }
  return make_input(ctx, type, ne, layout, seed, lo, hi);
}

// An F16 mask over [n_kv, n_q] with a different -inf in each row and one row left with one key.
ggml_tensor* attention_mask(ggml_context* ctx, int64_t n_kv, int64_t n_q, uint32_t seed) {
  ggml_tensor* mask = input(ctx, GGML_TYPE_F16, {n_kv, n_q}, Layout::Contiguous, seed, -2.0f, 1.0f);
  for (int64_t i = 0; i < n_q; ++i) {
    // Query i loses key (i * 7) % n_kv: with 33 keys, queries 0 to 4 lose keys 0, 7, 14, 21 and
    // 28. With 77 keys the pattern starts again after 11 queries.
    set_element(mask, (i * 7) % n_kv, i, 0, 0, -INFINITY);
  }
  // Leaves query 2 only key 0, so its softmax puts the whole weight there. This needs at least 3
  // queries, and an n_kv that does not divide 14, or the loop above would have masked key 0 as
  // well.
  for (int64_t j = 1; j < n_kv; ++j) {
    set_element(mask, j, 2, 0, 0, -INFINITY);
  }
  return mask;
}

// rope over [width, heads, tokens] with repeating, out-of-order positions (so rows whose position
// repeats after another one come in between) and, when asked, frequency factors and YaRN mixing.
ggml_tensor* rope_case(ggml_context* ctx, uint32_t seed, ggml_type type, int64_t width, int n_dims, int mode,
                       bool factors, float ext_factor) {
  const int64_t heads = 3, tokens = 5;
  ggml_tensor* a = input(ctx, type, {width, heads, tokens}, Layout::Contiguous, seed, -2.0f, 2.0f);
  ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, tokens);
  // Position 7 comes back at token 3 after 300 has come between, so rotation values kept from the
  // previous token would be wrong there.
  const int32_t at[tokens] = {7, 7, 300, 7, 12345};
  std::memcpy(positions->data, at, sizeof at);
  // One factor per rotated pair, hence n_dims / 2. The range stays above zero.
  ggml_tensor* freq =
      factors ? input(ctx, GGML_TYPE_F32, {n_dims / 2}, Layout::Contiguous, seed + 1, 0.5f, 4.0f) : nullptr;
  // The frequency scale of 0.5 applies to each rope case; ext_factor 0 leaves YaRN mixing out and
  // 1 turns it fully on.
  return ggml_rope_ext(ctx, a, positions, freq, n_dims, mode, 4096, 10000.0f, 0.5f, ext_factor, 1.0f, 32.0f, 1.0f);
}

// Flash attention with K and V windows of a longer cache (strided views).
ggml_tensor* flash_case(ggml_context* ctx, uint32_t seed, int64_t d, int64_t n_q, int64_t n_kv, ggml_type kv_type,
                        bool mask, float max_bias, float softcap) {
  // Two query heads share each key and value head.
  const int64_t n_head = 4, n_head_kv = 2;
  ggml_tensor* q = input(ctx, GGML_TYPE_F32, {d, n_q, n_head}, Layout::Permuted, seed);
  // The cache has 5 rows more than the window, 3 before it and 2 after. The head stride stays that
  // of the full cache, so a kernel that assumed packed heads would read the wrong rows from the
  // second head on.
  auto cache_view = [&](uint32_t s) {
    ggml_tensor* cache = ggml_new_tensor_3d(ctx, kv_type, d, n_kv + 5, n_head_kv);
    fill_uniform(cache, s);
    return ggml_view_3d(ctx, cache, d, n_kv, n_head_kv, cache->nb[1], cache->nb[2], 3 * cache->nb[1]);
  };
  ggml_tensor* k = cache_view(seed + 1);
  ggml_tensor* v = cache_view(seed + 2);
  // Inputs use seed to seed + 3. The comparing test moves its seed by 10 per case, so cases do not
  // share random inputs.
  ggml_tensor* m = mask ? attention_mask(ctx, n_kv, n_q, seed + 3) : nullptr;
  return ggml_flash_attn_ext(ctx, q, k, v, m, 1.0f / std::sqrt(static_cast<float>(d)), max_bias, softcap);
}

// Built once on first use and returned by reference. Order matters for the first entry: the
// use_ref test takes it by index and needs an operation whose vector result may differ from the
// portable one.
const std::vector<OpCase>& op_cases() {
  static const std::vector<OpCase> cases = {
      {"soft_max_ext, f16 mask, alibi, 37 wide",
       [](ggml_context* ctx, uint32_t s) {
         ggml_tensor* a = input(ctx, GGML_TYPE_F32, {37, 5, 3}, Layout::Contiguous, s, -4.0f, 4.0f);
         // The mask has 6 rows for 5 rows of input; the extra row is allowed and goes unused. A
         // width of 37 leaves 5 elements after full vectors of either 8 or 16 floats.
         ggml_tensor* mask = input(ctx, GGML_TYPE_F16, {37, 6}, Layout::Contiguous, s + 1, -3.0f, 1.0f);
         set_element(mask, 4, 1, 0, 0, -INFINITY);
         return ggml_soft_max_ext(ctx, a, mask, 0.7f, 4.0f);
       },
       1e-7, 1e-5},
      {"soft_max_ext, f32 mask, 21 wide",
       [](ggml_context* ctx, uint32_t s) {
         ggml_tensor* a = input(ctx, GGML_TYPE_F32, {21, 4, 3}, Layout::Contiguous, s, -4.0f, 4.0f);
         ggml_tensor* mask = input(ctx, GGML_TYPE_F32, {21, 4}, Layout::Contiguous, s + 1, -3.0f, 1.0f);
         return ggml_soft_max_ext(ctx, a, mask, 1.3f, 0.0f);
       },
       1e-7, 1e-5},
      {"soft_max with sinks, 9 wide",
       [](ggml_context* ctx, uint32_t s) {
         ggml_tensor* a = input(ctx, GGML_TYPE_F32, {9, 3, 4}, Layout::Contiguous, s, -2.0f, 2.0f);
         ggml_tensor* out = ggml_soft_max_ext(ctx, a, nullptr, 1.0f, 0.0f);
         ggml_tensor* sinks = input(ctx, GGML_TYPE_F32, {4}, Layout::Contiguous, s + 1, -1.0f, 3.0f);
         // Sinks are attached to the finished softmax node, one for each of the 4 slices along dim
         // 2, so this has to follow the builder call and out is still the node to compute.
         ggml_soft_max_add_sinks(out, sinks);
         return out;
       },
       1e-7, 1e-5},
      {"norm, 53 wide, offset rows",
       [](ggml_context* ctx, uint32_t s) {
         // Values between 2 and 5 put the row mean far from zero, so a wrong mean shows clearly in
         // the result.
         return ggml_norm(ctx, input(ctx, GGML_TYPE_F32, {53, 7, 2}, Layout::Contiguous, s, 2.0f, 5.0f), 1e-5f);
       },
       1e-6, 1e-5},
      {"rms_norm, 19 wide, permuted",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_rms_norm(ctx, input(ctx, GGML_TYPE_F32, {19, 6, 3}, Layout::Permuted, s), 1e-6f);
       },
       1e-6, 1e-5},
      {"flash attention, tiled: 70 queries over 77 keys, f16, mask, alibi",
       [](ggml_context* ctx, uint32_t s) { return flash_case(ctx, s, 24, 70, 77, GGML_TYPE_F16, true, 8.0f, 0.0f); },
       1e-6, 1e-5},
      {"flash attention, tiled: 65 queries over 130 keys, f32, soft cap",
       [](ggml_context* ctx, uint32_t s) { return flash_case(ctx, s, 40, 65, 130, GGML_TYPE_F32, false, 0.0f, 2.0f); },
       1e-6, 1e-5},
      {"flash attention, rows: 3 queries over 90 keys, f16 (f16 sums), width 20",
       [](ggml_context* ctx, uint32_t s) { return flash_case(ctx, s, 20, 3, 90, GGML_TYPE_F16, true, 0.0f, 0.0f); },
       4e-3, 1e-5},
      {"flash attention, rows: 5 queries over 33 keys, f32, width 12",
       [](ggml_context* ctx, uint32_t s) { return flash_case(ctx, s, 12, 5, 33, GGML_TYPE_F32, true, 0.0f, 0.0f); },
       1e-6, 1e-5},
      {"add, b tiled along rows and dims",
       [](ggml_context* ctx, uint32_t s) {
         // The 15 values of b repeat three times along each row of 45, and its single row serves
         // all 6 rows of a. One IEEE addition rounds the same in any vector width, so no tolerance
         // is needed.
         return ggml_add(ctx, input(ctx, GGML_TYPE_F32, {45, 6, 2}, Layout::Contiguous, s),
                         input(ctx, GGML_TYPE_F32, {15, 1, 2}, Layout::Contiguous, s + 1));
       },
       0, 0},
      {"mul by one value per row, transposed a",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_mul(ctx, input(ctx, GGML_TYPE_F32, {29, 6}, Layout::Transposed, s),
                         input(ctx, GGML_TYPE_F32, {1, 6}, Layout::Contiguous, s + 1));
       },
       0, 0},
      {"sub, f16 a and f32 b",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_sub(ctx, input(ctx, GGML_TYPE_F16, {31, 5}, Layout::Contiguous, s),
                         input(ctx, GGML_TYPE_F32, {31, 5}, Layout::Contiguous, s + 1));
       },
       0, 0},
      {"div, permuted operands",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_div(ctx, input(ctx, GGML_TYPE_F32, {23, 4, 3}, Layout::Permuted, s),
                         input(ctx, GGML_TYPE_F32, {23, 4, 3}, Layout::Permuted, s + 1, 0.5f, 2.0f));
       },
       0, 0},
      {"silu, 43 wide",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_silu(ctx, input(ctx, GGML_TYPE_F32, {43, 5}, Layout::Contiguous, s, -12.0f, 12.0f));
       },
       1e-7, 1e-6},
      {"sigmoid, f16 rows",
       [](ggml_context* ctx, uint32_t s) {
         // The result is rounded to half, so a tiny difference before rounding can move it to the
         // neighbouring half. Just below 1 those are about 4.9e-4 apart, which the 1e-3 tolerance
         // covers.
         return ggml_sigmoid(ctx, input(ctx, GGML_TYPE_F16, {27, 3}, Layout::Contiguous, s, -9.0f, 9.0f));
       },
       1e-3, 1e-3},
      {"exp, 13 wide",
       [](ggml_context* ctx, uint32_t s) {
         // Results run from about 1e-13 to 1e13, so only a relative tolerance says anything useful
         // across the range.
         return ggml_exp(ctx, input(ctx, GGML_TYPE_F32, {13, 4}, Layout::Contiguous, s, -30.0f, 30.0f));
       },
       0, 1e-6},
      {"gelu through the half table",
       [](ggml_context* ctx, uint32_t s) {
         return ggml_gelu(ctx, input(ctx, GGML_TYPE_F32, {35, 3}, Layout::Contiguous, s, -12.0f, 12.0f));
       },
       0, 0},
      {"swiglu, 2 x 19 wide",
       [](ggml_context* ctx, uint32_t s) {
         // The row of 38 is split into a 19-wide value part and a 19-wide gate part, each leaving
         // 3 elements after full vectors of 8 or 16.
         return ggml_swiglu(ctx, input(ctx, GGML_TYPE_F32, {38, 4}, Layout::Contiguous, s, -6.0f, 6.0f));
       },
       1e-7, 1e-6},
      {"conv_2d_dw_direct, width 37, padding, dilation, f16 kernel",
       [](ggml_context* ctx, uint32_t s) {
         ggml_tensor* kernel = input(ctx, GGML_TYPE_F16, {3, 3, 1, 5}, Layout::Contiguous, s);
         ggml_tensor* data = input(ctx, GGML_TYPE_F32, {37, 9, 5, 2}, Layout::Contiguous, s + 1);
         // Stride is 1 across and 2 down, padding 2 and 1, dilation 2 and 1. The dilated kernel
         // spans 5 columns, so the output keeps width 37: 37 + 4 - 5 + 1. Its height is (9 + 2 -
         // 3) / 2 + 1 = 5.
         return ggml_conv_2d_dw_direct(ctx, kernel, data, 1, 2, 2, 1, 2, 1);
       },
       1e-6, 1e-6},
      {"conv_2d_dw_direct, width 20, kernel 5, stride 2 rows",
       [](ggml_context* ctx, uint32_t s) {
         ggml_tensor* kernel = input(ctx, GGML_TYPE_F32, {5, 2, 1, 3}, Layout::Contiguous, s);
         ggml_tensor* data = input(ctx, GGML_TYPE_F32, {20, 7, 3}, Layout::Contiguous, s + 1);
         // Three padded columns on each side widen the output to 20 + 6 - 5 + 1 = 22. The first
         // output column sees only 2 real input columns.
         return ggml_conv_2d_dw_direct(ctx, kernel, data, 1, 2, 3, 0, 1, 1);
       },
       1e-6, 1e-6},
      // the vector rotation uses the portable products and sums, so every bit must match
      {"rope normal, 58 wide, all rotated",
       [](ggml_context* ctx, uint32_t s) {
         return rope_case(ctx, s, GGML_TYPE_F32, 58, 58, GGML_ROPE_TYPE_NORMAL, false, 0.0f);
       },
       0, 0},
      {"rope normal, 46 of 50 rotated, factors, yarn",
       [](ggml_context* ctx, uint32_t s) {
         // The last 4 of the 50 values lie beyond n_dims and pass through without rotation.
         return rope_case(ctx, s, GGML_TYPE_F32, 50, 46, GGML_ROPE_TYPE_NORMAL, true, 1.0f);
       },
       0, 0},
      {"rope neox, 74 wide (37 pairs)",
       [](ggml_context* ctx, uint32_t s) {
         // This mode pairs element i with element i + 37 instead of its neighbour, and 37 pairs
         // leave a tail of 5 after full vectors of 8 or 16.
         return rope_case(ctx, s, GGML_TYPE_F32, 74, 74, GGML_ROPE_TYPE_NEOX, false, 0.0f);
       },
       0, 0},
      {"rope neox, 34 of 41 rotated, f16, factors",
       [](ggml_context* ctx, uint32_t s) {
         return rope_case(ctx, s, GGML_TYPE_F16, 41, 34, GGML_ROPE_TYPE_NEOX, true, 0.0f);
       },
       0, 0},
      {"cpy f32 to f16 and back, 41 wide",
       [](ggml_context* ctx, uint32_t s) {
         // The largest finite half is 65504, so inputs of magnitude 65520 and up become
         // infinities. They compare equal by value, so the exact check still holds.
         ggml_tensor* a = input(ctx, GGML_TYPE_F32, {41, 3}, Layout::Contiguous, s, -70000.0f, 70000.0f);
         ggml_tensor* h = ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 41, 3));
         // Only this second copy is returned; the first one is computed because it is its source.
         return ggml_cpy(ctx, h, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 41, 3));
       },
       0, 0},
  };
  return cases;
}

// Runs one case in its own context and returns the values as a copy, so the result outlives the
// tensors. Pass same_for_threads to compare thread counts as well; with null the node is computed
// once on 3 threads.
std::vector<double> compute_at_level(const OpCase& c, int level, uint32_t seed, bool* same_for_threads) {
  // Declared first so that the cap covers building and computing and is released last.
  VecLevelLimit limit(level);
  ContextPtr ctx = make_context();
  ggml_tensor* out = c.build(ctx.get(), seed);
  if (same_for_threads != nullptr) {
    *same_for_threads = same_bits_for_thread_counts(ctx.get(), out);
  } else {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
  }
  return read_all(out);
}

TEST(OpsVectorPaths, EachFamilyAgreesWithThePortableKernels) {
  const std::vector<int> levels = vector_levels();
  if (levels.empty()) {
    GTEST_SKIP() << "this processor has no vector family";
  }
  uint32_t seed = 3100;
  for (const OpCase& c : op_cases()) {
    // The same seed goes to the portable run and to each level below, which is what makes the
    // results comparable.
    seed += 10;
    const std::vector<double> portable = compute_at_level(c, 0, seed, nullptr);
    for (int level : levels) {
      SCOPED_TRACE(std::string(c.name) + " [" + level_name(level) + "]");
      bool same_for_threads = false;
      const std::vector<double> got = compute_at_level(c, level, seed, &same_for_threads);
      EXPECT_TRUE(same_for_threads);
      // Must stop the test on a mismatch, because the loop below indexes both vectors by the size
      // of got.
      ASSERT_EQ(got.size(), portable.size());
      if (c.abs_tol == 0 && c.rel_tol == 0) {
        for (size_t i = 0; i < got.size(); ++i) {
          // NaN never appears in these inputs' results, so plain comparison is exact
          ASSERT_EQ(got[i], portable[i]) << "element " << i;
        }
      } else {
        // The ratio is error over allowed error, so 1.0 is the edge of the tolerance.
        EXPECT_LE(worst_error_ratio(got, portable, c.abs_tol, c.rel_tol), 1.0);
      }
    }
  }
}

TEST(OpsVectorPaths, PlanUseRefSelectsThePortableKernels) {
  // exp differs in its last bits between libm and the vector polynomial, so the reference flag
  // shows in the result: with use_ref the vector-capable process matches the capped one
  if (vector_levels().empty()) {
    GTEST_SKIP() << "this processor has no vector family";
  }
  const std::vector<double> portable = compute_at_level(op_cases()[0], 0, 77, nullptr);
  // No VecLevelLimit is in scope from here on, so use_ref alone has to bring about the portable
  // result.
  ContextPtr ctx = make_context();
  ggml_tensor* out = op_cases()[0].build(ctx.get(), 77);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, out);
  ggml_cplan plan = ggml_graph_plan(graph, 2, nullptr);
  // The plan only borrows this buffer, so it must stay alive until the computation has returned.
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  plan.use_ref = true;
  ASSERT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
  // Exact equality although the case itself has a tolerance: a vector result within tolerance
  // would not be enough here. The two runs also use 3 and 2 threads, so this relies on the result
  // not depending on the thread count.
  EXPECT_EQ(read_all(out), portable);
}

// Row conversions in every family against the one-value conversions, over every half value and
// floats around every rounding boundary, NaNs and infinities.
TEST(OpsVectorPaths, HalfAndBfloatRowsConvertBitForBit) {
  // Covers all 65536 bit patterns, then wraps to patterns 0 to 4 so that 5 elements remain after
  // full vectors of 8 or 16.
  std::vector<ggml_fp16_t> halves(65536 + 5);
  for (size_t i = 0; i < halves.size(); ++i) {
    halves[i] = static_cast<ggml_fp16_t>(i & 0xffff);
  }
  std::vector<float> floats;
  for (uint32_t h = 0; h < 0x7c00; h += 3) {
    // the value, the exact midpoint to the next half and neighbours of the midpoint
    const float a = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h));
    const float b = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h + 1));
    // For h 0x3c00, a is 1.0, b is 1.0009765625 and mid is 1.00048828125, a tie that goes to the
    // even half, 1.0; one float higher rounds up. The last h is 0x7bff, where b and mid are
    // infinity and both neighbours become the largest finite float.
    const float mid = a + (b - a) / 2;
    for (float f : {a, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      floats.push_back(f);
      floats.push_back(-f);
    }
  }
  // 65519 still rounds down to 65504 while 65520 becomes infinity. At the small end, 1e-8 rounds
  // to zero, but 3e-8 is just over half of the smallest subnormal half and rounds up to it.
  for (float f : {65519.0f, 65520.0f, 1e-8f, 3e-8f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::denorm_min()}) {
    floats.push_back(f);
    floats.push_back(-f);
  }
  // Exponent bits all set, quiet bit clear and a nonzero payload. The bits are copied in with
  // memcpy because no ordinary float expression is sure to produce them.
  uint32_t signalling = 0x7f800001u;
  float snan;
  std::memcpy(&snan, &signalling, sizeof snan);
  floats.push_back(snan);
  // The list now holds 84674 floats: 10582 halves with 8 each, 16 special values and these last
  // two. That leaves the signalling NaN and this 1.0 as the tail after full vectors of 8 or 16.
  floats.push_back(1.0f);  // odd length for the vector tails

  // The one-value conversions are the reference and are worked out once, before any level is
  // capped.
  std::vector<float> want_from_half(halves.size());
  std::vector<ggml_fp16_t> want_half(floats.size());
  std::vector<ggml_bf16_t> want_bf16(floats.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    want_from_half[i] = ggml_fp16_to_fp32(halves[i]);
  }
  for (size_t i = 0; i < floats.size(); ++i) {
    want_half[i] = ggml_fp32_to_fp16(floats[i]);
    want_bf16[i] = ggml_fp32_to_bf16(floats[i]);
  }
  std::vector<int> levels = vector_levels();
  // Adding level 0 checks the portable row functions as well, and gives the test something to run
  // on a processor without a vector family.
  levels.insert(levels.begin(), 0);
  for (int level : levels) {
    SCOPED_TRACE(level_name(level));
    // Lives for one pass of the loop, so each cap ends before the next level is set.
    VecLevelLimit limit(level);
    std::vector<float> from_half(halves.size());
    ggml_fp16_to_fp32_row(halves.data(), from_half.data(), static_cast<int64_t>(halves.size()));
    // Compared as bytes because the table contains NaNs, which never equal themselves, and both
    // zeros, which == would treat as the same.
    EXPECT_EQ(std::memcmp(from_half.data(), want_from_half.data(), from_half.size() * sizeof(float)), 0);
    std::vector<ggml_fp16_t> half(floats.size());
    ggml_fp32_to_fp16_row(floats.data(), half.data(), static_cast<int64_t>(floats.size()));
    for (size_t i = 0; i < floats.size(); ++i) {
      // Halves are plain integers here, so this compares sign, exponent and NaN payload bit for
      // bit.
      ASSERT_EQ(half[i], want_half[i]) << "float " << floats[i] << " at " << i;
    }
    std::vector<ggml_bf16_t> bf16(floats.size());
    ggml_fp32_to_bf16_row(floats.data(), bf16.data(), static_cast<int64_t>(floats.size()));
    std::vector<float> back(floats.size());
    ggml_bf16_to_fp32_row(bf16.data(), back.data(), static_cast<int64_t>(floats.size()));
    for (size_t i = 0; i < floats.size(); ++i) {
      ASSERT_EQ(bf16[i].bits, want_bf16[i].bits) << "float " << floats[i] << " at " << i;
      // The way back starts from the row just written, whose bits were checked above, so a
      // mismatch here points to the bf16 to f32 conversion alone.
      const float one = ggml_bf16_to_fp32(bf16[i]);
      ASSERT_EQ(std::memcmp(&back[i], &one, sizeof one), 0) << i;
    }
  }
}

}  // namespace
