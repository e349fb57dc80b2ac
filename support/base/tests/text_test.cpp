#include "support/base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, CutToBytesNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},             // é is bytes 1-2
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", 3, ""},          // a four-byte emoji
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"a\xE2\x82\xAC", 2, "a"},            // euro sign
      {"a\xE2\x82\xAC", 3, "a"},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes: a plain byte cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_bytes(c.text, c.max), c.expected) << debug_quote(c.text) << " max " << c.max;
  }
}

TEST(Text, CutToCharsCountsScalars) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 9, "hello"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80" "a", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_chars(c.text, c.max), c.expected) << debug_quote(c.text) << " max " << c.max;
  }
}

TEST(Text, LossyDecodingReplacesEachMaximalBadSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"valid text kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone byte FF", "a\xFF" "b", "a" + kFffd + "b"},
      {"truncated four-byte", "\xF0\x9F\x98", kFffd},
      {"truncated then ascii", "\xE2\x82" "a", kFffd + "a"},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"mixed run", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
  }
}

TEST(Text, TrimsUnicodeOrAsciiWhiteSpace) {
  struct Case {
    std::string text;
    std::string unicode;
    std::string ascii;
  };
  const Case cases[] = {
      {"  hi \n", "hi", "hi"},
      {"\xE3\x80\x80hi\xC2\xA0", "hi", "\xE3\x80\x80hi\xC2\xA0"},  // ideographic space, NBSP
      {"\vhi\f", "hi", "\vhi"},
      {"\t \r\n", "", ""},
      {"a b", "a b", "a b"},
      {"\xFF ", "\xFF", "\xFF"},  // a bad byte stops the trim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.unicode) << debug_quote(c.text);
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << debug_quote(c.text);
  }
  EXPECT_EQ(trim_start(" \xE2\x80\x83x "), "x ");
  EXPECT_EQ(trim_end(" x\xE2\x80\xA8"), " x");
}

TEST(Text, AsciiCaseHelpersTouchOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  EXPECT_TRUE(eq_ignore_ascii_case("TRUE", "true"));
  EXPECT_FALSE(eq_ignore_ascii_case("true", "tru"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, DebugQuoteEscapesLikeADebugPrint) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
      {"bad\xFF", "\"bad\\x{ff}\""},
      {"'", "\"'\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.expected);
  }
}

}  // namespace
}  // namespace support
