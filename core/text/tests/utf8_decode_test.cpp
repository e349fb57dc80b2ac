/*
 * Checks the UTF-8 decoder one sequence at a time, then the valid prefix of a string, then
 * decoding against the encoder in support, and last the white-space test. The tables favour values
 * at the limits, where a wrong comparison would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text/utf8_decode.h"
#include "support/base/text.h"
#include "core/text/white_space.h"

namespace hesk::core {
namespace {

TEST(Utf8Decode, DecodesOrRejectsOneSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    char32_t scalar;
    std::size_t length;
  };
  // A rejected sequence has length 1 whatever its lead byte promised, so a caller moves on by one
  // byte and can still read a good character behind it. C0 AF would spell "/" in two bytes, ED A0
  // 80 is U+D800 and F4 90 80 80 is U+110000, just past the last code point.
  const Case cases[] = {
      {"ascii", "a", true, U'a', 1},
      {"two bytes", "\xC3\xA9", true, 0xE9, 2},
      {"three bytes devanagari", "\xE0\xA4\x95", true, 0x915, 3},
      {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"lone continuation", "\x80", false, 0, 1},
      {"overlong two bytes", "\xC0\xAF", false, 0, 1},
      {"overlong three bytes", "\xE0\x80\xAF", false, 0, 1},
      {"surrogate", "\xED\xA0\x80", false, 0, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0, 1},
      {"truncated", "\xE0\xA4", false, 0, 1},
      {"bad continuation", "\xE0\x41\x95", false, 0, 1},
  };
  for (const Case& c : cases) {
    Utf8Step step = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(step.valid, c.valid) << c.name;
    EXPECT_EQ(step.length, c.length) << c.name;
    // The scalar is compared only for valid input; what it holds after a rejection is left open.
    if (c.valid) {
      EXPECT_EQ(step.scalar, c.scalar) << c.name;
    }
  }
}

TEST(Utf8Decode, ValidPrefixStopsAtFirstBadByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t prefix;
  };
  // The prefix is counted in bytes, so "a", a two-byte letter and "z" give 4. A sequence cut off
  // at the end doesn't count, not even in part.
  const Case cases[] = {
      {"empty", "", 0},
      {"all valid", "a\xC3\xA9z", 4},
      {"bad in the middle", "ab\xFFz", 2},
      {"truncated at the end", "ab\xE0\xA4", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8_prefix(c.bytes), c.prefix) << c.name;
}

TEST(Utf8Decode, AppendRoundTripsEveryLength) {
  // The four values need one, two, three and four bytes.
  for (char32_t scalar : {U'a', char32_t{0xE9}, char32_t{0x915}, char32_t{0x1F600}}) {
    std::string out;
    support::append_utf8(out, scalar);
    Utf8Step step = decode_utf8_at(out, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.scalar, scalar);
    EXPECT_EQ(step.length, out.size());
  }
}

TEST(UnicodeWhiteSpace, KnowsThePropertyEdges) {
  // These are mostly the ends of ranges, such as 0x09 and 0x0D or 0x2000 and 0x200A.
  for (char32_t yes : {char32_t{0x09}, char32_t{0x0D}, char32_t{0x20}, char32_t{0x85},
                       char32_t{0xA0}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_unicode_white_space(yes)) << std::hex << static_cast<unsigned>(yes);
  }
  // 0x08, 0x0E and 0x200B lie directly outside those ranges. U+200B and U+FEFF have no width but
  // are not white space in Unicode.
  for (char32_t no : {char32_t{0x08}, char32_t{0x0E}, char32_t{0x200B}, char32_t{0xFEFF},
                      char32_t{'a'}}) {
    EXPECT_FALSE(is_unicode_white_space(no)) << std::hex << static_cast<unsigned>(no);
  }
}

}  // namespace
}  // namespace hesk::core
