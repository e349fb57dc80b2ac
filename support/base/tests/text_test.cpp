/*
 * Runs tables of inputs through the text helpers: cutting, trimming, splitting into words, ASCII
 * case and quoting. Many inputs are spelled as raw UTF-8 bytes, because the edge cases lie where a
 * character spans several bytes or the bytes are not valid at all. Bad bytes are kept or shown as
 * escapes, never dropped. The quoting helper also labels failures in some of the other tests, so
 * odd bytes stay readable there.
 */
#include "support/base/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Text, CutToBytesNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit is in bytes, and a cut inside a character moves back to its start. With "h", a
  // two-byte character and a limit of 2, only "h" is left; a limit of 3 keeps both.
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},  // é is bytes 1-2
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", 3, ""},  // a four-byte emoji
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"a\xE2\x82\xAC", 2, "a"},  // euro sign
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
  // The limit counts whole characters here, so 1 keeps all four bytes of the emoji. Its literal is
  // split in two because a hex escape would otherwise take the following "a" as one more digit.
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 9, "hello"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80"
       "a",
       1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_chars(c.text, c.max), c.expected) << debug_quote(c.text) << " max " << c.max;
  }
}

TEST(Text, TrimsUnicodeOrAsciiWhiteSpace) {
  struct Case {
    std::string text;
    std::string unicode;
    std::string ascii;
  };
  // The two trims differ beyond ASCII and also within it: the ASCII one removes the form feed but
  // keeps the vertical tab.
  const Case cases[] = {
      {"  hi \n", "hi", "hi"},  {"\xE3\x80\x80hi\xC2\xA0", "hi", "\xE3\x80\x80hi\xC2\xA0"},  // ideographic space, NBSP
      {"\vhi\f", "hi", "\vhi"}, {"\t \r\n", "", ""},
      {"a b", "a b", "a b"},    {"\xFF ", "\xFF", "\xFF"},  // a bad byte stops the trim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.unicode) << debug_quote(c.text);
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << debug_quote(c.text);
  }
  // Each one-sided trim leaves white space at the other end alone.
  EXPECT_EQ(trim_start(" \xE2\x80\x83x "), "x ");
  EXPECT_EQ(trim_end(" x\xE2\x80\xA8"), " x");
}

TEST(UnicodeWhiteSpace, KnowsThePropertyEdges) {
  // Takes both ends of the ranges 0x09 to 0x0D and 0x2000 to 0x200A, plus the single code points.
  for (char32_t yes : {char32_t{0x09}, char32_t{0x0D}, char32_t{0x20}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                       char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                       char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_unicode_white_space(yes)) << std::hex << static_cast<unsigned>(yes);
  }
  // Mostly neighbours just outside those ranges, along with invisible characters such as the
  // zero-width space, which lack the property.
  for (char32_t no : {char32_t{0x08}, char32_t{0x0E}, char32_t{0x1F}, char32_t{0x180E}, char32_t{0x200B},
                      char32_t{0x2060}, char32_t{0xFEFF}, char32_t{'a'}}) {
    EXPECT_FALSE(is_unicode_white_space(no)) << std::hex << static_cast<unsigned>(no);
  }
  // Counting over the whole code space catches extra matches that the samples miss. The ranges
  // give 5 and 11, and nine single code points bring the total to 25.
  std::size_t with_property = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) with_property += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(with_property, 25u);
}

TEST(Text, SplitsWordsAtUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \t\r\n\xE3\x80\x80", {}},
      {"runs and ends", "  hi   there \n", {"hi", "there"}},
      {"no-break and ideographic spaces",
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"zero-width space is no white space",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"bad bytes stay in their word",
       "a\xFF"
       "b \xE2\x80 c",
       {"a\xFF"
        "b",
        "\xE2\x80", "c"}},
      {"vertical tab and form feed split", "a\vb\fc", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // The words are views into the case's text, so they hold only as long as that string does.
    // They are copied into strings for the comparison.
    std::vector<std::string_view> words = split_words(c.text);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.name;
    // Counting has to agree with splitting on every input, bad bytes included.
    EXPECT_EQ(count_words(c.text), c.words.size()) << c.name;
  }
}

TEST(Text, AsciiCaseHelpersTouchOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  EXPECT_TRUE(eq_ignore_ascii_case("TRUE", "true"));
  EXPECT_FALSE(eq_ignore_ascii_case("true", "tru"));
  // These are the upper and lower case of one accented letter; they stay different because only A
  // to Z are folded.
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, DebugQuoteEscapesLikeADebugPrint) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Visible characters beyond ASCII stay as they are, invisible ones become their code point in
  // braces, and a byte that is not valid UTF-8 is shown as a byte. The input with a null byte
  // gives its length, since the string would otherwise end there.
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
