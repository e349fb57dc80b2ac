#include "paster/utf16.h"

#include <gtest/gtest.h>

#include "paster/line_endings.h"

namespace hesk::paster {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(TypingUnits, LineEndingsAndSurrogates) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<char16_t> units;
    std::vector<std::size_t> typed_through;
  };
  const Case cases[] = {
      {"lone line feed becomes CR LF", "a\nb", {u'a', u'\r', u'\n', u'b'}, {1, 2, 2, 3}},
      {"CR LF is typed once; its CR completes the pair", "a\r\nb", {u'a', u'\r', u'\n', u'b'}, {1, 3, 3, 4}},
      {"lone CR unchanged", "a\rb", {u'a', u'\r', u'b'}, {1, 2, 3}},
      {"leading line feed", "\n", {u'\r', u'\n'}, {1, 1}},
      {"two-byte character", "\xC3\xA9", {0x00E9}, {2}},
      {"astral character is a surrogate pair, complete only with its second half",
       "\xF0\x9F\x98\x80!",
       {0xD83D, 0xDE00, u'!'},
       {0, 4, 5}},
  };
  for (const auto& c : cases) {
    auto units = typing_units(c.text);
    std::vector<char16_t> got;
    std::vector<std::size_t> through;
    for (const auto& u : units) {
      got.push_back(u.unit);
      through.push_back(u.typed_through);
    }
    EXPECT_EQ(got, c.units) << c.name;
    EXPECT_EQ(through, c.typed_through) << c.name;
  }
}

TEST(ClipboardTextBytes, LittleEndianWithOneNul) {
  EXPECT_EQ(clipboard_text_bytes("hi"), bytes({'h', 0, 'i', 0, 0, 0}));
  EXPECT_EQ(clipboard_text_bytes(""), bytes({0, 0}));
  EXPECT_EQ(clipboard_text_bytes("\xF0\x9F\x98\x80"), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(Utf16BytesToString, DecodesClipboardText) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no bytes give the empty text", {}, std::string()},
      {"odd length gives nothing", bytes({'a', 0, 'b'}), std::nullopt},
      {"one trailing NUL dropped", bytes({'a', 0, 'b', 0, 0, 0}), std::string("ab")},
      {"only one of two trailing NULs dropped", bytes({'a', 0, 'b', 0, 0, 0, 0, 0}), std::string("ab\0", 3)},
      {"inner NUL kept", bytes({'a', 0, 0, 0, 'b', 0}), std::string("a\0b", 3)},
      {"no terminator", bytes({'a', 0, 'b', 0}), std::string("ab")},
      {"surrogate pair", bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), std::string("\xF0\x9F\x98\x80")},
      {"lone high surrogate", bytes({0x3D, 0xD8, 'a', 0}), std::nullopt},
      {"high surrogate at the end", bytes({'a', 0, 0x3D, 0xD8}), std::nullopt},
      {"lone low surrogate", bytes({0x00, 0xDE, 0, 0}), std::nullopt},
      {"BMP character", bytes({0xE9, 0x00}), std::string("\xC3\xA9")},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_bytes_to_string(c.input), c.expected) << c.name;
}

TEST(Utf16BytesToString, RoundTripsClipboardTextBytes) {
  const std::string texts[] = {"", "plain", "line\r\nbreak", "\xE2\x82\xAC and \xF0\x9F\x98\x80"};
  for (const auto& text : texts) EXPECT_EQ(utf16_bytes_to_string(clipboard_text_bytes(text)), text) << text;
}

TEST(TextLineEndingVariants, AddsCrLfFormWhenItDiffers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one line feed", "a\nb", {"a\nb", "a\r\nb"}},
      {"no line feed", "ab", {"ab"}},
      {"already CR LF", "a\r\nb", {"a\r\nb", "a\r\r\nb"}},
      {"empty", "", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_line_ending_variants(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace hesk::paster
