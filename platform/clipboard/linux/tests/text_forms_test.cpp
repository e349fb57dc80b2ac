/*
 * Checks the conversions between UTF-8 and NUL-terminated UTF-16LE clipboard text, both ways for
 * well-formed text and with replacement characters for broken input, plus the reading of Latin-1.
 */
#include "platform/clipboard/linux/text_forms.h"

#include <gtest/gtest.h>

namespace hesk::platform::x11 {
namespace {

std::vector<std::uint8_t> units(std::initializer_list<std::uint16_t> list) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t u : list) {
    // Low byte first: 0x2014 becomes 14 20.
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(TextForms, Utf8ToUtf16AndBack) {
  struct Case {
    const char* name;
    std::string utf8;
    std::vector<std::uint8_t> utf16;
  } cases[] = {
      {"empty", "", units({0})},
      {"ascii", "ab", units({'a', 'b', 0})},
      {"latin and symbols", "ü—✓", units({0xFC, 0x2014, 0x2713, 0})},
      {"surrogate pair", "😀", units({0xD83D, 0xDE00, 0})},
  };
  // The pair is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D and lower ten 0x200
  // give 0xD83D and 0xDE00.
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_text_of_utf8(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(utf8_text_of_utf16(c.utf16), c.utf8) << c.name;
  }
}

TEST(TextForms, IllFormedInputIsReplacedNotDropped) {
  // The literal is split because b is a hex digit and would join the \xFF escape.
  EXPECT_EQ(utf16_text_of_utf8("a\xFF"
                               "b"),
            units({'a', 0xFFFD, 'b', 0}));
  EXPECT_EQ(utf8_text_of_utf16(units({'a', 0xD800, 'b'})), "a\uFFFDb");
  // Text ends at the NUL unit; an odd trailing byte is no unit.
  EXPECT_EQ(utf8_text_of_utf16(units({'a', 0, 'b'})), "a");
  std::vector<std::uint8_t> odd = units({'a'});
  odd.push_back('b');
  EXPECT_EQ(utf8_text_of_utf16(odd), "a");
  EXPECT_EQ(utf8_text_of_latin1(std::vector<std::uint8_t>{'G', 0xFC}), "Gü");
}

}  // namespace
}  // namespace hesk::platform::x11
