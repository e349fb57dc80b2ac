// Half-precision and bfloat16 conversions.
#include "ggml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

// Copies the bits with memcpy, since reading a uint32_t through a float pointer would break the
// aliasing rules. The tests need it for ties and NaN payloads that are awkward to write as
// literals.
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(CoreHalf, KnownConversions) {
  struct Case {
    float value;
    uint16_t bits;
  } cases[] = {
      {1.0f / 3.0f, 0x3555},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},               // largest half
      {65519.0f, 0x7bff},               // still rounds down
      {65520.0f, 0x7c00},               // rounds to infinity
      {-1e9f, 0xfc00},                  // -inf
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // halfway to zero: ties to even
      {std::ldexp(3.0f, -25), 0x0002},  // 1.5 units: ties to even
      {std::ldexp(1.0f, -26), 0x0000},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // halfway, even below
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // halfway, even above
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
      {std::ldexp(1023.5f, -24), 0x0400},  // subnormal rounding up into the normals
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ggml_fp32_to_fp16(c.value), c.bits) << c.value;
  }
  // A NaN has to stay a NaN with its sign: exponent bits full and the top mantissa bit set, so the
  // two results differ only in bit 15.
  EXPECT_EQ(ggml_fp32_to_fp16(std::nanf("")), 0x7e00);
  EXPECT_EQ(ggml_fp32_to_fp16(-std::nanf("")), 0xfe00);
}

TEST(CoreHalf, EveryHalfValueRoundTrips) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h));
    // Exponent bits full with a non-zero mantissa. These patterns only have to widen to some NaN,
    // so the exact round trip below leaves them out.
    const bool nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(f)) << h;
      continue;
    }
    // Compares bit patterns, not values, so 0x8000 must come back as 0x8000 although -0 equals +0
    // as a float.
    ASSERT_EQ(ggml_fp32_to_fp16(f), h) << std::hex << h;
  }
  EXPECT_EQ(ggml_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(ggml_fp16_to_fp32(0x7c00), std::numeric_limits<float>::infinity());
}

TEST(CoreHalf, RandomFloatsRoundToTheNearestHalf) {
  std::mt19937 rng(1);
  // Drawing the bits rather than the value spreads the samples over the exponents, subnormals
  // included. The upper bound is the last float below 65520, so the largest draw still rounds to
  // 65504.
  std::uniform_int_distribution<uint32_t> bits(0, 0x477fefffu);  // below the overflow threshold
  for (int i = 0; i < 200000; ++i) {
    const float f = from_bits(bits(rng) | (i % 2 == 0 ? 0x80000000u : 0u));
    const uint16_t h = ggml_fp32_to_fp16(f);
    const double got = ggml_fp16_to_fp32(h);
    const double err = std::fabs(got - f);
    // neighbours in magnitude must not be closer; on a tie the mantissa is even
    for (int step : {-1, 1}) {
      // Without the sign bit, neighbouring halves are neighbouring integers, even from the largest
      // subnormal 0x03ff to the smallest normal 0x0400. Zero has no lower neighbour, and above
      // 0x7bff comes infinity, which has no finite distance.
      const int mag = (h & 0x7fff) + step;
      if (mag < 0 || mag > 0x7bff) {
        continue;
      }
      const double other = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>((h & 0x8000) | mag));
      const double other_err = std::fabs(other - f);
      ASSERT_TRUE(err < other_err || (err == other_err && (h & 1) == 0)) << f;
    }
  }
}

TEST(CoreHalf, BFloat16RoundsToNearestEvenAndKeepsNaNQuiet) {
  struct Case {
    float value;
    uint16_t bits;
  } cases[] = {
      {1.0f / 3.0f, 0x3eab},
      {1.0f, 0x3f80},
      {from_bits(0x3f808000u), 0x3f80},  // tie, even below
      {from_bits(0x3f818000u), 0x3f82},  // tie, even above
      {from_bits(0x3f808001u), 0x3f81},
      {-from_bits(0x7f7fffffu), 0xff80},  // rounds to -inf
  };
  // The low 16 bits are rounded away, so 0x8000 there is exactly half a unit: 0x3f818000 lies
  // between 0x3f81 and 0x3f82 and goes to the even 0x3f82.
  for (const Case& c : cases) {
    EXPECT_EQ(ggml_fp32_to_bf16(c.value).bits, c.bits) << c.value;
  }
  // The payload sits only in the dropped low bits, so plain truncation would give 0x7f80, which is
  // infinity. Setting the quiet bit, 64, keeps the result a NaN.
  const ggml_bf16_t nan = ggml_fp32_to_bf16(from_bits(0x7f800001u));  // signalling NaN
  EXPECT_EQ(nan.bits, 0x7f80 | 64);
  EXPECT_EQ(ggml_bf16_to_fp32(ggml_bf16_t{0x4049}), from_bits(0x40490000u));

  // The row functions must agree with the single-value ones. 1e-20f is an ordinary bfloat16 but
  // lies far below the smallest half, so it becomes zero there.
  const float row[3] = {1.0f / 3.0f, -2.5f, 1e-20f};
  ggml_bf16_t b[3];
  ggml_fp32_to_bf16_row(row, b, 3);
  float back[3];
  ggml_bf16_to_fp32_row(b, back, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i].bits, ggml_fp32_to_bf16(row[i]).bits);
    EXPECT_EQ(back[i], ggml_bf16_to_fp32(b[i]));
  }
  ggml_fp16_t h[3];
  ggml_fp32_to_fp16_row(row, h, 3);
  ggml_fp16_to_fp32_row(h, back, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(row[i])));
  }
}

}  // namespace
