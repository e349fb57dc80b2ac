// add / sub / mul / div, unary functions, sqr, sqrt, log and scale against plain loops; the erf
// GELU bit for bit with the C library's erff in every kernel family.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

using namespace ggml_test;

namespace {

// Tolerance of a result stored in the given type (one rounding of a float computation).
double rel_tol_for(ggml_type type) {
  // F16 keeps 11 significant bits, so one rounding errs by at most 2^-11, about 4.9e-4 relative,
  // which 1e-3 covers. BF16 keeps 8 bits: 2^-8 is about 3.9e-3, under 8e-3. The default serves
  // F32, where 2^-24 is about 6e-8 and 1e-6 leaves room for a few rounding steps.
  switch (type) {
    case GGML_TYPE_F16: return 1e-3;
    case GGML_TYPE_BF16: return 8e-3;
    default: return 1e-6;
  }
}

using BinaryBuilder = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);

// Filled by position in the table below, so a new field or a changed order shifts every entry.
// Operand a fixes the shape and type of the result; each ne_b[d] has to divide ne_a[d], because b
// is repeated to cover a.
struct BinaryCase {
  const char* name;
  BinaryBuilder build;
  std::function<double(double, double)> reference;
  ggml_type type_a;
  ggml_type type_b;
  int64_t ne_a[4];
  int64_t ne_b[4];
  Layout layout_a;
  Layout layout_b;
};

TEST(OpsBinary, MatchesReferenceWithTilingTypesAndLayouts) {
  // The references work in double on the stored operand values, so their own rounding is
  // negligible beside the tolerances.
  const auto add = [](double x, double y) { return x + y; };
  const auto sub = [](double x, double y) { return x - y; };
  const auto mul = [](double x, double y) { return x * y; };
  const auto div = [](double x, double y) { return x / y; };
  const BinaryCase cases[] = {
      {"add f32 same shape",
       ggml_add,
       add,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 3, 2},
       Layout::Contiguous,
       Layout::Contiguous},
      {"add f32 row broadcast",
       ggml_add,
       add,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 1, 1, 1},
       Layout::Contiguous,
       Layout::Contiguous},
      {"add f32 tiled every dim",
       ggml_add,
       add,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {6, 4, 3, 2},
       {3, 2, 1, 2},
       Layout::Permuted,
       Layout::Contiguous},
      {"add f32 transposed operands",
       ggml_add,
       add,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 3, 1},
       Layout::Transposed,
       Layout::Transposed},
      {"add f16",
       ggml_add,
       add,
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       {7, 5, 3, 2},
       {7, 1, 3, 1},
       Layout::Contiguous,
       Layout::Permuted},
      {"add bf16",
       ggml_add,
       add,
       GGML_TYPE_BF16,
       GGML_TYPE_BF16,
       {7, 5, 3, 2},
       {1, 5, 1, 2},
       Layout::Contiguous,
       Layout::Contiguous},
      {"add f16 with f32",
       ggml_add,
       add,
       GGML_TYPE_F16,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 1, 1},
       Layout::Permuted,
       Layout::Contiguous},
      {"add bf16 with f32",
       ggml_add,
       add,
       GGML_TYPE_BF16,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 3, 2},
       Layout::Contiguous,
       Layout::Transposed},
      {"sub f32 tiled",
       ggml_sub,
       sub,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 1, 2},
       Layout::Transposed,
       Layout::Contiguous},
      {"sub f16",
       ggml_sub,
       sub,
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       {9, 4, 3, 1},
       {9, 4, 3, 1},
       Layout::Contiguous,
       Layout::Contiguous},
      {"mul f32 tiled",
       ggml_mul,
       mul,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 1, 3, 1},
       Layout::Permuted,
       Layout::Permuted},
      {"mul bf16 with f32",
       ggml_mul,
       mul,
       GGML_TYPE_BF16,
       GGML_TYPE_F32,
       {8, 5, 3, 2},
       {4, 5, 1, 1},
       Layout::Contiguous,
       Layout::Contiguous},
      {"div f32",
       ggml_div,
       div,
       GGML_TYPE_F32,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {7, 5, 3, 2},
       Layout::Contiguous,
       Layout::Transposed},
      {"div f16 with f32",
       ggml_div,
       div,
       GGML_TYPE_F16,
       GGML_TYPE_F32,
       {7, 5, 3, 2},
       {1, 1, 1, 1},
       Layout::Contiguous,
       Layout::Contiguous},
  };
  // The seed runs on through all cases, so a and b never share a value stream within a case and no
  // two cases see the same inputs.
  uint32_t seed = 1;
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = make_input(ctx.get(), c.type_a, c.ne_a, c.layout_a, seed++);
    // divisors kept away from zero
    ggml_tensor* b = make_input(ctx.get(), c.type_b, c.ne_b, c.layout_b, seed++, 0.5f, 2.0f);
    ggml_tensor* out = c.build(ctx.get(), a, b);
    ASSERT_EQ(out->type, c.type_a);
    // Besides comparing thread counts, this call is what computes out: nothing else runs the op
    // before read_all(out) below.
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

    std::vector<double> expected;
    // The loops run over logical indices with i0 fastest, so expected lines up with read_all
    // whatever the memory layout. The modulo repeats b: with a of {6, 4, 3, 2} and b of {3, 2, 1,
    // 2}, element (4, 3, 2, 1) of a meets element (1, 1, 0, 1) of b.
    for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < a->ne[0]; ++i0)
            expected.push_back(c.reference(get_element(a, i0, i1, i2, i3),
                                           get_element(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3])));
    // A ratio of 1 is an error exactly at the tolerance. The absolute 1e-7 matters where sub, or
    // add with operands of opposite sign, cancels to nearly zero and a relative bound would shrink
    // to nothing.
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-7, rel_tol_for(c.type_a)), 1.0);
  }
}

TEST(OpsBinary, InplaceWritesIntoFirstOperand) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {5, 4, 3, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 11);
  ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 12);
  // Both operands are copied out before compute, since the op overwrites a and the products could
  // not be rebuilt afterwards.
  const std::vector<double> before_a = read_all(a);
  const std::vector<double> values_b = read_all(b);
  ggml_tensor* out = ggml_mul_inplace(ctx.get(), a, b);
  // Checked before compute: sharing a's storage is decided when the node is built, not when it
  // runs.
  EXPECT_EQ(out->data, a->data);
  ASSERT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
  std::vector<double> expected;
  for (size_t i = 0; i < before_a.size(); ++i) {
    // The product is taken in float so that it rounds once, as the op does. A double holds any
    // float exactly, so the comparison below can demand equality instead of a tolerance.
    expected.push_back(static_cast<float>(before_a[i]) * static_cast<float>(values_b[i]));
  }
  EXPECT_EQ(read_all(a), expected);
}

// The wider type has to be the first operand's partner, not the other way round: F16 plus F32 is
// computed in the table above, while F32 plus F16 still builds a node and reports the refusal only
// as the status of compute.
TEST(OpsBinary, F32WithF16OperandIsRefused) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {4, 3, 1, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 1);
  ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F16, ne, Layout::Contiguous, 2);
  EXPECT_EQ(compute(ctx.get(), ggml_add(ctx.get(), a, b), 2), GGML_STATUS_FAILED);
}

using UnaryBuilder = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

struct UnaryCase {
  const char* name;
  UnaryBuilder build;
  std::function<double(double)> reference;
  // Inputs are drawn from this range, which has to stay in the function's domain: log starts at
  // 0.1 and sqrt at 0, as a negative input would give NaN on both sides of the comparison.
  float lo;
  float hi;
  double abs_tol;  // on top of the storage type's rounding
};

// The tanh form of GELU, not the erf form. For x = 1 the tanh argument is 0.79788 * 1.044715 =
// 0.83356, its tanh 0.68238, and the result 0.5 * 1.68238 = 0.8412.
double gelu_tanh_ref(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * x * (1.0 + 0.044715 * x * x)));
}

TEST(OpsUnary, MatchesReferenceForEveryFloatType) {
  const UnaryCase cases[] = {
      {"tanh", ggml_tanh, [](double x) { return std::tanh(x); }, -4, 4, 1e-7},
      {"relu", ggml_relu, [](double x) { return x > 0 ? x : 0.0; }, -2, 2, 0},
      {"sigmoid", ggml_sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, -8, 8, 1e-7},
      {"silu", ggml_silu, [](double x) { return x / (1.0 + std::exp(-x)); }, -8, 8, 1e-6},
      // the CPU reads GELU from a half-precision table: half a half-ulp on input and output
      {"gelu", ggml_gelu, gelu_tanh_ref, -12, 12, 4e-3},
      {"gelu_erf", ggml_gelu_erf, [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }, -6, 6, 1e-6},
      {"log", ggml_log, [](double x) { return std::log(x); }, 0.1f, 10, 1e-6},
      {"sqr", ggml_sqr, [](double x) { return x * x; }, -3, 3, 0},
      {"sqrt", ggml_sqrt, [](double x) { return std::sqrt(x); }, 0, 9, 1e-7},
      {"abs", ggml_abs, [](double x) { return std::fabs(x); }, -3, 3, 0},
      {"neg", ggml_neg, [](double x) { return -x; }, -3, 3, 0},
      {"exp", ggml_exp, [](double x) { return std::exp(x); }, -3, 3, 1e-6},
      {"step", ggml_step, [](double x) { return x > 0 ? 1.0 : 0.0; }, -3, 3, 0},
      {"sgn", ggml_sgn, [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }, -3, 3, 0},
  };
  const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
  const int64_t ne[4] = {7, 5, 3, 2};
  uint32_t seed = 100;
  for (const UnaryCase& c : cases) {
    for (ggml_type type : types) {
      SCOPED_TRACE(std::string(c.name) + " " + ggml_type_name(type));
      ContextPtr ctx = make_context();
      ggml_tensor* a = make_input(ctx.get(), type, ne, Layout::Permuted, seed++, c.lo, c.hi);
      ggml_tensor* out = c.build(ctx.get(), a);
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
      std::vector<double> expected;
      // The reference is fed the values as stored, after their rounding to F16 or BF16. Using the
      // unrounded random numbers would charge the input's rounding to the op.
      for (double x : read_all(a)) {
        expected.push_back(c.reference(x));
      }
      // The extra 1e-7 keeps the absolute allowance above zero for cases such as sqr and neg,
      // whose abs_tol is 0.
      EXPECT_LE(worst_error_ratio(read_all(out), expected, c.abs_tol + 1e-7, rel_tol_for(type)), 1.0);
    }
  }
}

TEST(OpsUnary, GeluOfF32FollowsTheHalfPrecisionTable) {
  ContextPtr ctx = make_context();
  // The list holds both cut-offs, -10 and 10, a value beyond each of them, 9.99 just inside, and
  // numbers such as 0.123456 that F16 cannot hold, so that the rounding of the input shows.
  const std::vector<float> inputs = {-12.0f, -10.0f, -3.3f, -0.7f, 0.0f, 0.123456f, 1.5f, 9.99f, 10.0f, 11.25f};
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(inputs.size()));
  fill_values(a, inputs);
  ggml_tensor* out = ggml_gelu(ctx.get(), a);
  ASSERT_EQ(compute(ctx.get(), out, 1), GGML_STATUS_SUCCESS);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const float x = inputs[i];
    float expected;
    // Outside the open range (-10, 10) no table entry is expected: the result is exactly 0 on the
    // left and x itself on the right, with the end points belonging to these branches.
    if (x <= -10.0f) {
      expected = 0.0f;
    } else if (x >= 10.0f) {
      expected = x;
    } else {
      // Input and output are both rounded to half. In [8, 16) halves lie 2^-7 apart, so 9.99
      // becomes 9.9921875 before the formula sees it.
      const double xh = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
      expected = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(gelu_tanh_ref(xh))));
    }
    // one float-rounding step of the tanh may move the half result by one unit at most
    EXPECT_NEAR(ggml_get_f32_1d(out, static_cast<int>(i)), expected, std::fabs(expected) * 1e-3 + 1e-6);
    const float y = ggml_get_f32_1d(out, static_cast<int>(i));
    // Inside the cut-offs the result must survive a round trip through F16 unchanged, which a GELU
    // computed directly in float would usually fail. The cut-off values and those beyond are left
    // out because they pass x or 0 through.
    if (std::fabs(x) < 10.0f) {
      EXPECT_EQ(ggml_fp16_to_fp32(ggml_fp32_to_fp16(y)), y) << "result is not a half value";
    }
  }
}

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Every 997th float of either sign and the edges of the vector erf's ranges: the values of its
// pieces' ends, the smallest argument it takes, the argument from which erff is 1, a power of two
// for a result, subnormals, infinities and NaN.
std::vector<float> erf_arguments() {
  std::vector<float> args;
  // The counter has 64 bits because a 32-bit one would wrap before exceeding 0xffffffff and the
  // loop would never end. The walk yields about 4.3 million patterns; the sign is the top bit, so
  // its second half covers the negative floats.
  for (uint64_t b = 0; b <= 0xffffffffu; b += 997) {
    args.push_back(float_of(static_cast<uint32_t>(b)));
  }
  std::vector<float> edges = {0.0f, 1e-45f, 1e-38f, 0x1p-60f, 0x1p-59f, 1e-10f, 0.5f,  1.0f,     1.25f,
                              2.0f, 3.5f,   3.9f,   3.92f,    4.0f,     6.0f,   1e30f, INFINITY, NAN};
  for (float k = 0.5f; k < 4.0f; k += 0.5f) {
    edges.push_back(k);
  }
  // the float nearest erf^-1(0.5): a result of exactly one half is the library's
  edges.push_back(0.476936276f);
  // Iterates over a copy, since push_back on edges may reallocate it and would also feed new
  // elements to the loop. Each edge gains its neighbours on both sides: for 0 the upper one is the
  // smallest subnormal, for infinity the lower one is the largest finite float.
  for (float e : std::vector<float>(edges)) {
    edges.push_back(std::nextafter(e, 0.0f));
    edges.push_back(std::nextafter(e, INFINITY));
  }
  // Negating here also puts -0.0 among the arguments, whose erf has to keep its sign.
  for (float e : edges) {
    args.push_back(e);
    args.push_back(-e);
  }
  return args;
}

// Any NaN matches any other, whatever its payload or sign; everything else must agree in all 32
// bits, so a result one unit off or a zero of the other sign counts as a mismatch.
bool same_float(float got, float want) {
  return bits_of(got) == bits_of(want) || (std::isnan(got) && std::isnan(want));
}

TEST(OpsUnary, ErfTakesTheLibraryErffBitForBit) {
  const std::vector<float> args = erf_arguments();
  for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    // A local of the loop body: it has to be created before the erf call it governs, and it ends
    // with the iteration, before the next level is set.
    VecLevelLimit limit(level);
    std::vector<float> got(args.size());
    ggml_compat_erf_floats(args.data(), got.data(), static_cast<int64_t>(args.size()));
    size_t wrong = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      // With a float argument std::erf picks the float overload, the counterpart of erff. Widening
      // the argument to double would compare against a differently rounded result.
      const float want = std::erf(args[i]);
      // The short circuit raises wrong only on a mismatch, and only the first five are printed.
      // With millions of arguments, a message for each would bury the report; the total is checked
      // after the loop.
      if (!same_float(got[i], want) && ++wrong <= 5) {
        ADD_FAILURE() << "erf(" << args[i] << ") = " << got[i] << ", erff " << want;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The op in F32 and F16 rows against its float steps with erff, bit for bit; the row length
// leaves a vector tail and the values mix groups below and above the range erff is quick in.
TEST(OpsUnary, GeluErfIsTheFloatFormulaWithTheLibraryErff) {
  // 1031 leaves 7 elements over after groups of 8 or 16 and 3 after groups of 4, so the tail
  // handling runs in every row.
  const int64_t ne0 = 1031;
  const int64_t ne1 = 4;
  std::vector<float> in;
  for (int64_t i = 0; i < ne0 * ne1; ++i) {
    // mostly small arguments with a larger one now and then, as activations are
    in.push_back(std::sin(0.37f * static_cast<float>(i)) * (i % 53 == 0 ? 7.0f : 1.3f));
  }
  const float edges[] = {0.0f, -0.0f, 4.0f * 1.41421356f, 30.0f, -30.0f, INFINITY, -INFINITY, NAN};
  // The eight edges land 500 apart, the last at index 3500 of 4124, which puts at least one
  // special value in each of the four rows, amid ordinary neighbours.
  for (size_t k = 0; k < std::size(edges); ++k) {
    in[k * 500] = edges[k];
  }
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " level " + std::to_string(level));
      VecLevelLimit limit(level);
      ContextPtr ctx = make_context();
      ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), type, ne0, ne1);
      fill_values(a, in);
      ggml_tensor* out = ggml_gelu_erf(ctx.get(), a);
      ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
      const std::vector<double> stored = read_all(a);
      const std::vector<double> got = read_all(out);
      size_t wrong = 0;
      for (size_t i = 0; i < stored.size(); ++i) {
        const auto x = static_cast<float>(stored[i]);
        // Each step stays in float and in this order, since x / sqrt(2) or a double intermediate
        // could round differently in the last bit. For -infinity the formula gives -infinity * 0,
        // a NaN, which same_float accepts from the op as well.
        float want = 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752440f));
        if (type == GGML_TYPE_F16) {
          // The float result is rounded to half once, at the end, as it is on being stored in an
          // F16 tensor.
          want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(want));
        }
        if (!same_float(static_cast<float>(got[i]), want) && ++wrong <= 5) {
          ADD_FAILURE() << "gelu_erf(" << x << ") = " << got[i] << ", want " << want;
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// In place (the result written over its operand) the values are those of a new tensor, with the
// operand's rows contiguous or permuted.
TEST(OpsUnary, InPlaceGivesTheBitsOfANewTensor) {
  using Build = std::function<ggml_tensor*(ggml_context*, ggml_tensor*, bool)>;
  // One callable per op takes a flag for the in-place builder, so both variants share the same
  // input and, for scale, the same factor.
  const std::pair<const char*, Build> ops[] = {
      {"gelu_erf", [](ggml_context* c, ggml_tensor* a,
                      bool in_place) { return in_place ? ggml_gelu_erf_inplace(c, a) : ggml_gelu_erf(c, a); }},
      {"sqr", [](ggml_context* c, ggml_tensor* a,
                 bool in_place) { return in_place ? ggml_sqr_inplace(c, a) : ggml_sqr(c, a); }},
      {"scale", [](ggml_context* c, ggml_tensor* a,
                   bool in_place) { return in_place ? ggml_scale_inplace(c, a, 0.3f) : ggml_scale(c, a, 0.3f); }},
  };
  const int64_t ne[4] = {37, 5, 3, 2};
  for (const auto& [name, build] : ops) {
    for (Layout layout : {Layout::Contiguous, Layout::Permuted}) {
      SCOPED_TRACE(name);
      ContextPtr ctx = make_context();
      ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, layout, 41, -3, 3);
      ggml_tensor* fresh = build(ctx.get(), a, false);
      ASSERT_EQ(compute(ctx.get(), fresh, 3), GGML_STATUS_SUCCESS);
      // The fresh result has to be computed and read before the in-place node runs, because that
      // run replaces the values of a.
      const std::vector<double> want = read_all(fresh);
      ggml_tensor* in_place = build(ctx.get(), a, true);
      ASSERT_EQ(compute(ctx.get(), in_place, 3), GGML_STATUS_SUCCESS);
      EXPECT_EQ(read_all(in_place), want);
      // Reading through a as well shows that the result went into the operand's own storage and at
      // its own strides, which for the permuted layout differ from those of a packed tensor.
      EXPECT_EQ(read_all(a), want);
    }
  }
}

TEST(OpsScale, MultipliesEveryElementAndStoresTheFactor) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {7, 5, 3, 2};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Permuted, 5);
  ggml_tensor* out = ggml_scale(ctx.get(), a, -0.375f);
  float stored;
  // op_params is an integer array, so the float's bits are copied out; a plain conversion would
  // turn the bit pattern into an unrelated number. The factor -0.375 is exact in binary, so == is
  // a fair test.
  std::memcpy(&stored, &out->op_params[0], sizeof stored);
  EXPECT_EQ(stored, -0.375f);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
  std::vector<double> expected;
  for (double x : read_all(a)) {
    // A single float product, as in the op, which allows exact equality below.
    expected.push_back(static_cast<float>(x) * -0.375f);
  }
  EXPECT_EQ(read_all(out), expected);
}

}  // namespace

namespace {

TEST(OpsGlu, SwigluGatesTheSecondHalfWithSiluOfTheFirst) {
  const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
  uint32_t seed = 500;
  for (ggml_type type : types) {
    SCOPED_TRACE(ggml_type_name(type));
    ContextPtr ctx = make_context();
    const int64_t ne[4] = {14, 5, 3, 2};
    ggml_tensor* a = make_input(ctx.get(), type, ne, Layout::Permuted, seed++, -4.0f, 4.0f);
    ggml_tensor* out = ggml_swiglu(ctx.get(), a);
    // The op halves the first dimension, 14 to 7, so the row length has to be even.
    ASSERT_EQ(out->ne[0], 7);
    ASSERT_EQ(out->op, GGML_OP_GLU);
    EXPECT_STREQ(ggml_op_desc(out), "SWIGLU");
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < 7; ++i0) {
            // Element i0 is the gate and element i0 + 7 the value it multiplies: output 2 is
            // silu(a[2]) * a[9]. Swapping the halves would change the result, as silu is applied
            // to one of them only.
            const double g = get_element(a, i0, i1, i2, i3);
            expected.push_back(g / (1.0 + std::exp(-g)) * get_element(a, i0 + 7, i1, i2, i3));
          }
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-6, rel_tol_for(type)), 1.0);
  }
}

}  // namespace
