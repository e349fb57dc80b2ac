/*
 * Pins the number rules of the JSON library: integer ranges, the text chosen for floating-point
 * values, conversion between the two kinds, and malformed literals. Most tables run through
 * outcome, which decodes text as the requested type and returns either the re-encoded value or the
 * error sentence, so one string comparison covers both results. Some tests repeat the work through
 * json::Value, where the value must keep its range and width without the source text.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "support/json/record.h"

namespace json = support::json;

namespace {

// Decodes `text` as T and answers either the value re-encoded or the error sentence.
template <typename T>
std::string outcome(const std::string& text) {
  auto decoded = json::decode<T>(text);
  if (!decoded) return "error: " + decoded.error().text();
  return json::encode(*decoded);
}

struct IntCase {
  const char* text;
  const char* expected;
};

// T cannot be deduced from the arguments, so callers name it; type is just the label printed when
// a row fails.
template <typename T>
void check_int_cases(const char* type, std::initializer_list<IntCase> cases) {
  for (const IntCase& c : cases) {
    EXPECT_EQ(outcome<T>(c.text), c.expected) << type << " from " << c.text;
  }
}

// Each list probes the limits of one width, such as 255 and 256 for u8. Out of range is an
// "invalid value", distinct from the "invalid type" given to things that are not integers. A
// negative zero is in range for an unsigned type and loses its sign.
TEST(JsonNumbers, IntegerWidthsAreChecked) {
  check_int_cases<std::uint8_t>("u8",
                                {
                                    {"0", "0"},
                                    {"255", "255"},
                                    {"-0", "0"},
                                    {"256", "error: invalid value: integer `256`, expected u8 at line 1 column 1"},
                                    {"-1", "error: invalid value: integer `-1`, expected u8 at line 1 column 1"},
                                });
  check_int_cases<std::uint16_t>(
      "u16", {
                 {"65535", "65535"},
                 {"65536", "error: invalid value: integer `65536`, expected u16 at line 1 column 1"},
             });
  check_int_cases<std::uint32_t>(
      "u32", {
                 {"4294967295", "4294967295"},
                 {"4294967296", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
             });
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this row fails if integers pass
  // through one. 18446744073709551616 is one past the 64-bit range, yet the sentence must still
  // call it an integer and show all its digits.
  check_int_cases<std::uint64_t>(
      "u64", {
                 {"18446744073709551615", "18446744073709551615"},
                 {"9007199254740993", "9007199254740993"},
                 {"18446744073709551616",
                  "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
                 {"-5", "error: invalid value: integer `-5`, expected u64 at line 1 column 1"},
             });
  check_int_cases<std::int8_t>("i8",
                               {
                                   {"-128", "-128"},
                                   {"127", "127"},
                                   {"128", "error: invalid value: integer `128`, expected i8 at line 1 column 1"},
                                   {"-129", "error: invalid value: integer `-129`, expected i8 at line 1 column 1"},
                               });
  check_int_cases<std::int16_t>("i16",
                                {
                                    {"-32768", "-32768"},
                                    {"32768", "error: invalid value: integer `32768`, expected i16 at line 1 column 1"},
                                });
  check_int_cases<std::int32_t>(
      "i32", {
                 {"-2147483648", "-2147483648"},
                 {"2147483648", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
             });
  check_int_cases<std::int64_t>(
      "i64", {
                 {"-9223372036854775808", "-9223372036854775808"},
                 {"9223372036854775807", "9223372036854775807"},
                 {"9223372036854775808",
                  "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
                 {"-9223372036854775809",
                  "error: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 1"},
             });
}

// The spelling decides, not the value: 1.0 and 1e3 are whole numbers within u32 and are still
// refused. The sentence shows the parsed number, so 1e3 appears as `1000.0`.
TEST(JsonNumbers, FractionOrExponentIsNotAnInteger) {
  check_int_cases<std::uint32_t>(
      "u32", {
                 {"1.0", "error: invalid type: floating point `1.0`, expected u32 at line 1 column 1"},
                 {"1e3", "error: invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
                 {"1E0", "error: invalid type: floating point `1.0`, expected u32 at line 1 column 1"},
                 {"-0.5", "error: invalid type: floating point `-0.5`, expected u32 at line 1 column 1"},
                 {"\"3\"", "error: invalid type: string \"3\", expected u32 at line 1 column 1"},
                 {"true", "error: invalid type: boolean `true`, expected u32 at line 1 column 1"},
                 {"null", "error: invalid type: null, expected u32 at line 1 column 1"},
                 {"[1]", "error: invalid type: sequence, expected u32 at line 1 column 1"},
                 {"{}", "error: invalid type: map, expected u32 at line 1 column 1"},
             });
}

// A json::Value has no source position, so these sentences end without a line and column. The
// UINT64_MAX row must print as a large positive number; treated as signed it would look like -1.
TEST(JsonNumbers, IntegersFromParsedValuesAreCheckedTheSameWay) {
  struct Case {
    const char* name;
    json::Value value;
    const char* expected;
  };
  const Case cases[] = {
      {"fits", json::Value(255), "255"},
      {"too big", json::Value(256), "error: invalid value: integer `256`, expected u8"},
      {"negative", json::Value(-1), "error: invalid value: integer `-1`, expected u8"},
      {"real", json::Value(1.0), "error: invalid type: floating point `1.0`, expected u8"},
      {"huge unsigned", json::Value(UINT64_MAX), "error: invalid value: integer `18446744073709551615`, expected u8"},
  };
  for (const Case& c : cases) {
    auto decoded = json::decode<std::uint8_t>(c.value);
    std::string got = decoded ? json::encode(*decoded) : "error: " + decoded.error().text();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The text has the fewest digits that still identify the float: 123456789.0f is stored as
// 123456792 and prints as 123456790.0. Whole numbers keep ".0", so they read back as floating
// point.
TEST(JsonNumbers, FloatsPrintShortestFormOfTheirOwnWidth) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {1e20f, "1e20"},
      {100.0f, "100.0"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216.0"},
      {1.17549435e-38f, "1.1754944e-38"},
      {123456789.0f, "123456790.0"},
      {0.00001f, "0.00001"},
      {1e16f, "1e16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(c.value), c.text) << c.text;
    // The value must remember that it came from a float. Widened to double, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(json::to_value(c.value).dump(), c.text) << c.text << " through a value";
  }
}

// The rows around the switch to exponent form matter most: 1e15 is written out and 1e16 is not,
// while 1.23e-5 is written out and 0.000001 becomes 1e-6.
TEST(JsonNumbers, DoublesPrintShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {2.0, "2.0"},
      {1e21, "1e21"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.23e-5, "0.0000123"},
      {0.000001, "1e-6"},
      {-4.25e100, "-4.25e100"},
      {1e-7, "1e-7"},
      {12345.678, "12345.678"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::encode(c.value), c.text) << c.text;
}

TEST(JsonNumbers, FloatsRoundTripBitForBit) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 20000) {
    // Drawing raw bit patterns instead of values brings in subnormals, both signs and the whole
    // exponent range.
    float f = std::bit_cast<float>(bits(random));
    // Infinities and NaNs encode as null and cannot come back. They are skipped before counting,
    // so 20000 finite values are really checked.
    if (!std::isfinite(f)) continue;
    ++checked;
    std::string text = json::encode(f);
    auto back = json::decode<float>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    // Comparing bits catches a lost sign on zero, which == would accept.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
    auto through_value = json::decode<float>(json::to_value(f));
    ASSERT_TRUE(through_value.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*through_value), std::bit_cast<std::uint32_t>(f))
        << text << " through a value";
  }
}

// JSON has no spelling for infinity or NaN. The null written instead is not readable as a float,
// so such a value does not survive a round trip.
TEST(JsonNumbers, NonFiniteFloatsEncodeAsNull) {
  EXPECT_EQ(json::encode(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::encode(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_TRUE(json::to_value(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(JsonNumbers, RealsAcceptIntegersAndRejectOtherTypes) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Underflow and overflow differ: 1e-50 quietly becomes zero and keeps its sign, while 1e39,
  // above the float maximum of about 3.4e38, is an error.
  const Case float_cases[] = {
      {"2", "2.0"},
      {"-3", "-3.0"},
      {"0.1", "0.1"},
      {"1e-50", "0.0"},  // too small for f32: zero
      {"-1e-50", "-0.0"},
      {"1e39", "error: invalid value: floating point `1e39`, expected f32 at line 1 column 1"},
      {"\"1.5\"", "error: invalid type: string \"1.5\", expected f32 at line 1 column 1"},
      {"null", "error: invalid type: null, expected f32 at line 1 column 1"},
  };
  for (const Case& c : float_cases) EXPECT_EQ(outcome<float>(c.text), c.expected) << c.text;

  // The largest u64 is rounded to the nearest double, 2^64. 1e400 fits no double, so it gets a
  // general range error that names no target type, unlike 1e39 read as f32.
  const Case double_cases[] = {
      {"18446744073709551615", "1.8446744073709552e19"},
      {"1e-400", "0.0"},
      {"1e400", "error: number out of range at line 1 column 1"},
      {"-1e400", "error: number out of range at line 1 column 1"},
      {"false", "error: invalid type: boolean `false`, expected f64 at line 1 column 1"},
  };
  for (const Case& c : double_cases) EXPECT_EQ(outcome<double>(c.text), c.expected) << c.text;
}

// Decoding as json::Value accepts any kind of JSON, so each error comes from the syntax alone. A
// bad literal is reported where it starts, but a lone "-" fails past its end, at column 2. In
// "0x10" the 0 is already a complete number, which makes the x trailing text.
TEST(JsonNumbers, MalformedNumbersAreSyntaxErrors) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"01", "error: invalid number at line 1 column 1"},
      {"-", "error: unexpected end of input at line 1 column 2"},
      {"-x", "error: invalid number at line 1 column 1"},
      {"1.", "error: invalid number at line 1 column 1"},
      {"1.e5", "error: invalid number at line 1 column 1"},
      {"1e", "error: invalid number at line 1 column 1"},
      {"1e+", "error: invalid number at line 1 column 1"},
      {".5", "error: expected a JSON value at line 1 column 1"},
      {"+1", "error: expected a JSON value at line 1 column 1"},
      {"NaN", "error: expected a JSON value at line 1 column 1"},
      {"Infinity", "error: expected a JSON value at line 1 column 1"},
      {"0x10", "error: trailing characters at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<json::Value>(c.text), c.expected) << c.text;
}

}  // namespace
