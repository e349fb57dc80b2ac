/*
 * Checks the property lookups and lower-casing in three ways: against tables of chosen characters,
 * against the separately written helpers in text.h, and by sweeping code points for rules that
 * must hold throughout. The property functions take a code point directly, while to_lowercase
 * takes text, so the lower-casing sweeps first encode each value with utf8_of. The sweeps use
 * ASSERT where a systematic slip could otherwise print a failure for a huge number of code points.
 */
#include "support/base/unicode_props.h"

#include <string>

#include <gtest/gtest.h>

#include "support/base/text.h"

namespace support {
namespace {

// Turns one code point into text for to_lowercase. append_utf8 does not reject surrogates, so
// callers must pass scalar values if the result is to be well-formed.
std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(UnicodeProps, PropertiesOfSingleCharacters) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
    bool white_space;
    const char* what;
  };
  // The last rows straddle the range guard in property_flags: 0x10FFFF still goes through the row
  // search, while 0x110000 is the first value answered with no flags before it.
  const Case cases[] = {
      {U'a', true, false, false, "ASCII letter"},
      {U'Z', true, false, false, "ASCII capital"},
      {U'7', false, true, false, "ASCII digit"},
      {U'_', false, false, false, "low line"},
      {U'-', false, false, false, "hyphen-minus"},
      {U' ', false, false, true, "space"},
      {U'\t', false, false, true, "tab"},
      {0x0B, false, false, true, "vertical tab"},
      {0x85, false, false, true, "next line"},
      {0xA0, false, false, true, "no-break space"},
      {0x200B, false, false, false, "zero-width space is not white space"},
      {0x180E, false, false, false, "Mongolian vowel separator left White_Space"},
      {0x3000, false, false, true, "ideographic space"},
      {0xE9, true, false, false, "e with acute"},
      {0xDF, true, false, false, "sharp s"},
      {0x4E2D, true, false, false, "CJK ideograph"},
      {0x0345, true, false, false, "combining ypogegrammeni: Alphabetic though a mark"},
      {0x0301, false, false, false, "combining acute: a mark, not Alphabetic"},
      {0x0663, false, true, false, "Arabic-Indic digit three (Nd)"},
      {0x216B, true, true, false, "Roman numeral twelve (Nl, also Alphabetic)"},
      {0xBD, false, true, false, "vulgar fraction one half (No)"},
      {0x2460, false, true, false, "circled digit one (No)"},
      {0x1D7D8, false, true, false, "mathematical double-struck zero"},
      {0x20000, true, false, false, "CJK extension B, beyond the BMP"},
      {0x0378, false, false, false, "unassigned"},
      {0xD800, false, false, false, "surrogate"},
      {0x10FFFF, false, false, false, "last code point"},
      {0x110000, false, false, false, "beyond the code space"},
      {0xFFFFFFFF, false, false, false, "far beyond the code space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << c.what;
    EXPECT_EQ(is_numeric(c.c), c.numeric) << c.what;
    // The expected value is derived, not listed, so U+216B, which has both flags, also shows that
    // either one is enough.
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric) << c.what;
    EXPECT_EQ(is_white_space(c.c), c.white_space) << c.what;
  }
}

// The generated rows and the hand-written list in text.cpp come from different places; any
// slip in the row encoding or the search shows up as a disagreement somewhere in the code space.
TEST(UnicodeProps, WhiteSpaceAgreesWithTheTextHelpersEverywhere) {
  // Surrogates stay in this sweep because both functions take a bare code point and nothing is
  // encoded.
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(is_white_space(c), is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeProps, LowercasesWithTheFullMapping) {
  struct Case {
    std::string text;
    std::string expected;
    const char* what;
  };
  // Lengths may change either way: U+0130 goes from two bytes to three (i, then U+0307), and the
  // Kelvin sign from three bytes to one. The ill-formed row is split into adjacent literals
  // because a hex escape takes every hex digit that follows, so D, E and F would otherwise join
  // \xFF.
  const Case cases[] = {
      {"Hello World", "hello world", "ASCII"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "Latin-1 capitals"},
      {"\xC4\xB0", "i\xCC\x87", "capital I with dot lower-cases to two code points"},
      {"I", "i", "no Turkish rule: I stays dotted"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "no final-sigma rule"},
      {"\xE1\xBA\x9E", "\xC3\x9F", "capital sharp s"},
      {"\xC3\x9F", "\xC3\x9F", "sharp s is already lower case"},
      {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86", "DZ with caron, capital and title case"},
      {"\xE2\x84\xAA", "k", "Kelvin sign"},
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", "Cherokee"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "Deseret, four-byte form"},
      {"\xE1\xBE\x88", "\xE1\xBE\x80", "Greek with prosgegrammeni"},
      {"\xE2\x85\xAB", "\xE2\x85\xBB", "Roman numeral twelve"},
      {"ABC\xFF"
       "DEF\xE2\x82",
       "abc\xFF"
       "def\xE2\x82",
       "ill-formed bytes are kept"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lowercase(c.text), c.expected) << c.what;
  }
}

TEST(UnicodeProps, LowercaseAgreesWithAsciiLowercaseOnAscii) {
  // The sweep ends at 0x80 because the two functions part there: to_ascii_lower keeps the bytes of
  // U+00C0, while to_lowercase maps it to U+00E0.
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string one = utf8_of(c);
    EXPECT_EQ(to_lowercase(one), to_ascii_lower(one)) << static_cast<unsigned>(c);
  }
}

// Lower-casing a lower-cased text changes nothing; a mapping row pointing at a still-cased code
// point, or a padding zero read as a code point, would break this.
TEST(UnicodeProps, LowercaseIsIdempotentForEveryScalar) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates are not scalar values. Their encoded bytes would be rejected by the decoder and
    // copied through, so they would test no mapping.
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string once = to_lowercase(utf8_of(c));
    // A mapping row whose first target was zero would append nothing, and an empty text would then
    // pass the idempotence check below.
    ASSERT_FALSE(once.empty()) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(to_lowercase(once), once) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace support
