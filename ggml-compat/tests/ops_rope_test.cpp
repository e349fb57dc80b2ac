// rope_ext against a plain loop: NORMAL and NEOX pairing, partial rotation, frequency factors,
// frequency scaling and YaRN, F16 rows, views.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using namespace ggml_test;

namespace {

// Rotates pairs of row elements by position-dependent angles and compares the operator with a
// reference built in two stages. A table entry supplies the sizes and frequency settings; the test
// makes the input, positions and optional factors from it, reference_angles turns one position
// into an angle per pair and a magnitude, and the loop applies them with the pairing that the mode
// selects. Both sides use the same two beta constants, so they stay in step if those change.
// Separate tests cover a mode that fails when computed and arguments that abort in the builder.
struct RopeCase {
  const char* name;
  int64_t ne[4];  // head_dim, n_head, n_tokens, ne3
  // Counts the leading elements of each row that rotate. It must be even and no larger than ne[0];
  // the rest of the row passes through.
  int n_dims;
  int mode;
  ggml_type type;
  Layout layout;
  bool freq_factors;
  // An ext_factor of 0 turns the YaRN mixing and its magnitude correction off in the reference.
  float freq_base, freq_scale, ext_factor, attn_factor;
  // Matters only where ext_factor is not 0, and must be positive there because its logarithm is
  // taken.
  int n_ctx_orig;
  int32_t first_position;  // positions are first, first + 7, first + 14, ...
  // The F16 case needs a much looser value than the F32 ones, since its output is rounded to half
  // precision.
  double abs_tol;
};

// The two betas mark the ends of the YaRN ramp, counted in full turns over n_ctx_orig positions:
// pairs turning faster than the first keep their unscaled angle, and those slower than the second
// are fully scaled.
constexpr float kBetaFast = 32.0f;
constexpr float kBetaSlow = 1.0f;

const RopeCase kRopeCases[] = {
    {"normal, full rotation",
     {64, 3, 5, 1},
     64,
     GGML_ROPE_TYPE_NORMAL,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     10000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     0,
     2e-6},
    {"neox, full rotation",
     {64, 4, 7, 1},
     64,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     10000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     3,
     2e-6},
    {"neox, 32 of 80 rotated",
     {80, 2, 6, 2},
     32,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     500000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     11,
     2e-6},
    {"normal, 6 of 10 rotated",
     {10, 3, 4, 1},
     6,
     GGML_ROPE_TYPE_NORMAL,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     100.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     -9,
     2e-6},
    {"neox, frequency factors, scale and attention factor",
     {32, 2, 5, 1},
     32,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F32,
     Layout::Contiguous,
     true,
     10000.0f,
     0.5f,
     0.0f,
     0.8f,
     0,
     20,
     2e-6},
    {"normal, yarn",
     {48, 2, 5, 1},
     48,
     GGML_ROPE_TYPE_NORMAL,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     10000.0f,
     0.25f,
     1.0f,
     1.0f,
     4096,
     100,
     2e-6},
    {"neox, yarn, 16 of 24 rotated",
     {24, 2, 3, 1},
     16,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F32,
     Layout::Contiguous,
     true,
     10000.0f,
     0.5f,
     0.5f,
     1.0f,
     2048,
     7,
     2e-6},
    {"neox, f16 rows",
     {32, 3, 4, 1},
     32,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F16,
     Layout::Contiguous,
     false,
     10000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     5,
     2e-3},
    {"neox, permuted view",
     {16, 5, 6, 1},
     16,
     GGML_ROPE_TYPE_NEOX,
     GGML_TYPE_F32,
     Layout::Permuted,
     false,
     10000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     0,
     2e-6},
    {"normal, far positions",
     {16, 1, 3, 1},
     16,
     GGML_ROPE_TYPE_NORMAL,
     GGML_TYPE_F32,
     Layout::Contiguous,
     false,
     10000.0f,
     1.0f,
     0.0f,
     1.0f,
     0,
     5000,
     2e-6},
};

// Documented angle of pair i, in float as the CPU forms it: theta_0 = position,
// theta_{i+1} = theta_i * base^(-2/n_dims), divided by the frequency factor, scaled (and for YaRN
// mixed with the unscaled angle). The reference then takes cos and sin in double.
struct Angles {
  // One entry per rotated pair, n_dims / 2 in all.
  std::vector<float> angle;
  // Multiplies both cosine and sine, so it changes the length of the rotated pair and not its
  // angle.
  double mscale;
};

// An empty factors vector stands for a divisor of 1 everywhere; otherwise it must hold at least
// n_dims / 2 values.
Angles reference_angles(const RopeCase& c, int32_t position, const std::vector<float>& factors) {
  Angles out;
  // For n_dims 64 and base 10000 this is about 0.75, so each pair turns at three quarters of the
  // rate of the one before.
  const float theta_scale = std::pow(c.freq_base, -2.0f / static_cast<float>(c.n_dims));
  float theta = static_cast<float>(position);
  const auto corr = [&](float beta) {
    // Solves for the pair index at which the angle makes beta full turns over n_ctx_orig
    // positions. For 48 dimensions, base 10000 and 4096 positions it gives about 7.85 for beta 32
    // and 16.9 for beta 1.
    return c.n_dims * std::log(c.n_ctx_orig / (beta * 2.0 * M_PI)) / (2.0 * std::log(static_cast<double>(c.freq_base)));
  };
  // In those numbers low becomes 7 and high 17. With n_ctx_orig 0 the logarithm is minus infinity,
  // which does no harm because the limits are used only when ext_factor is not 0.
  const double low = std::max(0.0, std::floor(corr(kBetaFast)));
  const double high = std::min(static_cast<double>(c.n_dims - 1), std::ceil(corr(kBetaSlow)));
  for (int i = 0; i < c.n_dims / 2; ++i) {
    // The angle before frequency scaling is kept apart, because the YaRN mix needs both forms.
    const float extrap = theta / (factors.empty() ? 1.0f : factors[static_cast<size_t>(i)]);
    float angle = c.freq_scale * extrap;
    if (c.ext_factor != 0.0f) {
      // The ramp falls from 1 at low to 0 at high, and the floor of 0.001 prevents a division by
      // zero when the two meet. With low 7 and high 17, pair 12 gets 0.5; at ext_factor 1 and
      // freq_scale 0.25 its angle is 0.125 + 0.5 = 0.625 of the unscaled one.
      const auto ramp = static_cast<float>(1.0 - std::clamp((i - low) / std::max(0.001, high - low), 0.0, 1.0));
      const float mix = ramp * c.ext_factor;
      angle = angle * (1.0f - mix) + extrap * mix;
    }
    out.angle.push_back(angle);
    // Repeated float multiplication collects rounding that a fresh pow for each pair would not,
    // and at positions in the thousands the difference is magnified.
    theta *= theta_scale;
  }
  out.mscale = c.attn_factor;
  if (c.ext_factor != 0.0f) {
    // A freq_scale of 0.25 gives 1 + 0.1 * ln 4, about 1.139.
    out.mscale *= 1.0 + 0.1 * std::log(1.0 / c.freq_scale);
  }
  return out;
}

TEST(OpsRope, MatchesReferenceLoop) {
  uint32_t seed = 300;
  for (const RopeCase& c : kRopeCases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = make_input(ctx.get(), c.type, c.ne, c.layout, seed++);
    ggml_tensor* positions = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, c.ne[2]);
    std::vector<float> position_values;
    for (int64_t t = 0; t < c.ne[2]; ++t) {
      // The position values are small whole numbers, which a float holds exactly, so passing them
      // as floats loses nothing.
      position_values.push_back(static_cast<float>(c.first_position + 7 * t));
    }
    fill_values(positions, position_values);
    ggml_tensor* factors = nullptr;
    std::vector<float> factor_values;
    if (c.freq_factors) {
      factors = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.n_dims / 2 + 3);  // longer is allowed
      fill_uniform(factors, seed++, 0.5f, 4.0f);
      for (int i = 0; i < c.n_dims / 2; ++i) {
        // Reads back only the first n_dims / 2 factors. The three extra ones hold random values
        // too, so an operator that used them would not match.
        factor_values.push_back(static_cast<float>(get_element(factors, i, 0, 0, 0)));
      }
    }
    ggml_tensor* out = ggml_rope_ext(ctx.get(), a, positions, factors, c.n_dims, c.mode, c.n_ctx_orig, c.freq_base,
                                     c.freq_scale, c.ext_factor, c.attn_factor, kBetaFast, kBetaSlow);
    EXPECT_EQ(out->type, c.type);
    EXPECT_EQ(out->op_params[1], c.n_dims);
    EXPECT_EQ(out->op_params[2], c.mode);
    EXPECT_EQ(out->op_params[4], c.n_ctx_orig);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

    std::vector<double> expected;
    const int half = c.n_dims / 2;
    for (int64_t i3 = 0; i3 < c.ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < c.ne[2]; ++i2) {
        const auto position = c.first_position + 7 * static_cast<int32_t>(i2);
        // The angles depend on the token index alone, so one set serves all heads of that token.
        const Angles angles = reference_angles(c, position, factor_values);
        for (int64_t i1 = 0; i1 < c.ne[1]; ++i1) {
          std::vector<double> row;
          for (int64_t i0 = 0; i0 < c.ne[0]; ++i0) {
            row.push_back(get_element(a, i0, i1, i2, i3));
          }
          // Starting from a copy leaves the elements past n_dims at their input values.
          std::vector<double> rotated = row;
          for (int i = 0; i < half; ++i) {
            // NORMAL pairs neighbours, such as 0 with 1. NEOX pairs across half of n_dims and not
            // half of the row: with 32 of 80 rotated, element 0 goes with 16.
            const size_t first = c.mode == GGML_ROPE_TYPE_NEOX ? i : 2 * i;
            const size_t second = c.mode == GGML_ROPE_TYPE_NEOX ? i + half : 2 * i + 1;
            const double cos_a = std::cos(angles.angle[static_cast<size_t>(i)]) * angles.mscale;
            const double sin_a = std::sin(angles.angle[static_cast<size_t>(i)]) * angles.mscale;
            // Both results read from row; taking the first element from rotated would feed the new
            // value into the second formula.
            rotated[first] = row[first] * cos_a - row[second] * sin_a;
            rotated[second] = row[first] * sin_a + row[second] * cos_a;
          }
          expected.insert(expected.end(), rotated.begin(), rotated.end());
        }
      }
    const std::vector<double> got = read_all(out);
    EXPECT_LE(worst_error_ratio(got, expected, c.abs_tol, c.type == GGML_TYPE_F16 ? 1e-3 : 1e-5), 1.0);
    // the elements past n_dims are copied bit for bit
    for (size_t i = 0; i < got.size(); ++i) {
      // Dimension 0 runs fastest in the flat result, so the remainder is the place within a row.
      // With full rotation it never reaches n_dims and nothing is checked here.
      if (static_cast<int64_t>(i % static_cast<size_t>(c.ne[0])) >= c.n_dims) {
        ASSERT_EQ(got[i], expected[i]) << "element " << i;
      }
    }
  }
}

// Building the node succeeds for this mode; the refusal comes back as a status from the
// computation, so the process carries on.
TEST(OpsRope, UnsupportedModeFailsTheComputation) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {8, 2, 3, 1};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 5);
  ggml_tensor* positions = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 3);
  fill_values(positions, {0, 1, 2});
  ggml_tensor* out = ggml_rope_ext(ctx.get(), a, positions, nullptr, 8, GGML_ROPE_TYPE_MROPE, 0, 10000.0f, 1.0f, 0.0f,
                                   1.0f, kBetaFast, kBetaSlow);
  EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_FAILED);
}

TEST(OpsRopeDeath, BuilderRefusesInvalidArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int mode;
    int n_dims;
    int64_t n_positions;
  };
  // The valid combination is an even mode, 8 dimensions for a head size of 8, and 3 positions for
  // 3 tokens. Each entry breaks just one of these, so the abort has a single cause.
  const Case cases[] = {
      {"mode with bit 0 set", 1, 8, 3},
      {"one position short", GGML_ROPE_TYPE_NEOX, 8, 2},
      {"odd n_dims", GGML_ROPE_TYPE_NEOX, 7, 3},
      {"n_dims above the head size", GGML_ROPE_TYPE_NORMAL, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20, true);
          ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 2, 3);
          ggml_tensor* positions = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, c.n_positions);
          ggml_rope_ext(ctx.get(), a, positions, nullptr, c.n_dims, c.mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, kBetaFast,
                        kBetaSlow);
        },
        "GGML_ASSERT");
  }
}

}  // namespace
