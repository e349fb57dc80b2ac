/*
 * Exercises the step decoder first, then the functions that loop over it: prefix validation,
 * scalar counting and lossy decoding. The step length is checked as closely as the scalar, because
 * those loops advance by it and a wrong length would shift everything after it. Encoding is tested
 * by decoding its output again.
 */
#include "support/base/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/base/text.h"

namespace support {
namespace {

// A std::string rather than a literal, so the expected texts below can be joined with +.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Decode, DecodesOrRejectsOneSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<char32_t> scalar;
    std::size_t length;
  };
  // The NUL row passes an explicit length because construction from a plain literal would stop at
  // the zero byte. Overlong, surrogate and too-large forms have length 1 since their second byte
  // already falls outside the range its lead allows: E0 needs at least A0, ED at most 9F, F4 at
  // most 8F.
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"nul", std::string("\0", 1), U'\0', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes devanagari", "\xE0\xA4\x95", 0x915, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"lone continuation", "\x80", std::nullopt, 1},
      {"byte FF", "\xFF", std::nullopt, 1},
      {"overlong two bytes", "\xC0\xAF", std::nullopt, 1},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, 1},
      {"surrogate", "\xED\xA0\x80", std::nullopt, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
      // A truncated sequence is one maximal subpart; the byte that breaks it is not taken.
      {"truncated three bytes", "\xE0\xA4", std::nullopt, 2},
      {"truncated four bytes", "\xF0\x9F\x98", std::nullopt, 3},
      {"broken by ascii",
       "\xE0\xA4"
       "a",
       std::nullopt, 2},
      {"bad second byte", "\xE0\x41\x95", std::nullopt, 1},
      {"broken by a new lead", "\xF0\x9F\xC3\xA9", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    Utf8Step step = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(step.scalar, c.scalar) << c.name;
    EXPECT_EQ(step.length, c.length) << c.name;
  }
}

TEST(Utf8Decode, DecodesFromAnOffset) {
  const std::string text = "a\xC3\xA9z";
  // The length counts from the offset, so the next step would start at 1 + 2 = 3, the z.
  Utf8Step step = decode_utf8_at(text, 1);
  EXPECT_EQ(step.scalar, char32_t{0xE9});
  EXPECT_EQ(step.length, 2u);
  EXPECT_EQ(decode_utf8_at(text, 2).scalar, std::nullopt);  // inside the sequence
}

TEST(Utf8Decode, ValidPrefixStopsAtFirstBadByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t prefix;
  };
  // A truncated tail is left out whole: in the fourth row E0 A4 could begin a character, yet the
  // prefix ends at 2, before E0.
  const Case cases[] = {
      {"empty", "", 0},
      {"all valid", "a\xC3\xA9z", 4},
      {"bad in the middle", "ab\xFFz", 2},
      {"truncated at the end", "ab\xE0\xA4", 2},
      {"bad at the start",
       "\x80"
       "abc",
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.prefix) << c.name;
    // Text is valid exactly when the prefix covers all of it, which makes empty text valid (0 ==
    // 0).
    EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size()) << c.name;
  }
}

TEST(Utf8Decode, AppendRoundTripsEveryLength) {
  // The values sit on both sides of each change in encoded length: 7F/80, 7FF/800 and FFFF/10000,
  // with 10FFFF as the upper end.
  for (char32_t scalar :
       {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0xE9}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0x915},
        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string out;
    append_utf8(out, scalar);
    Utf8Step step = decode_utf8_at(out, 0);
    EXPECT_EQ(step.scalar, scalar) << std::hex << static_cast<unsigned>(scalar);
    // Equal lengths show that append_utf8 wrote one sequence and no extra bytes.
    EXPECT_EQ(step.length, out.size()) << std::hex << static_cast<unsigned>(scalar);
  }
}

TEST(Utf8Decode, CountsScalarsNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t scalars;
  };
  // The mixed row is 1 + 2 + 3 + 4 = 10 bytes but four scalars.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"mixed lengths", "h\xC3\xA9\xE0\xA4\x95\xF0\x9F\x98\x80", 4},
      {"lone bad byte",
       "a\xFF"
       "b",
       3},
      {"truncated sequence counts once",
       "\xE2\x82"
       "a",
       2},
      {"each stray continuation counts", "\x80\x80", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count_scalars(c.text), c.scalars) << c.name;
}

TEST(Utf8Decode, LossyDecodingReplacesEachMaximalBadSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // In the mixed run, F1 80 80 is broken by E1, E1 80 by C2, and C2 by the letter b, giving three
  // replacements for six bytes. The later 80, and then 80 and BF, have no lead before them, so
  // each becomes a replacement of its own.
  const Case cases[] = {
      {"valid text kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone byte FF",
       "a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"truncated four-byte", "\xF0\x9F\x98", kFffd},
      {"truncated then ascii",
       "\xE2\x82"
       "a",
       kFffd + "a"},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"mixed run", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.expected) << c.name;
    // Lossy decoding leaves valid text byte for byte alike and alters any ill-formed text, so
    // comparing input with expectation tells whether the input is valid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
    // Counting and lossy decoding see the same steps.
    EXPECT_EQ(count_scalars(c.bytes), count_scalars(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace support
