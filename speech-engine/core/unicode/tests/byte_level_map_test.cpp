#include "speech-engine/core/unicode/byte_level_map.h"

#include <gtest/gtest.h>

#include <set>

#include "speech-engine/core/unicode/codepoint_flags.h"
#include "speech-engine/core/unicode/utf8.h"

namespace transcribe::unicode {
namespace {

TEST(ByteLevelMap, BytesAndStandInsCorrespondBothWays) {
  struct Case {
    int byte;
    std::uint32_t cp;
  };
  // Bytes without a usable character of their own are numbered from U+0100 in byte order: 0x00 to
  // 0x20 take the first 33, so 0x7F gets U+0121, 0xA0 gets U+0142 and 0xAD gets U+0143.
  const Case cases[] = {{0x00, 0x0100}, {0x0A, 0x010A}, {0x20, 0x0120}, {0x21, 0x0021}, {0x41, 0x0041},
                        {0x7E, 0x007E}, {0x7F, 0x0121}, {0xA0, 0x0142}, {0xA1, 0x00A1}, {0xAC, 0x00AC},
                        {0xAD, 0x0143}, {0xAE, 0x00AE}, {0xFF, 0x00FF}};
  const ByteLevelMap& map = byte_level_map();
  for (const Case& c : cases) {
    EXPECT_EQ(map.byte_text[static_cast<std::size_t>(c.byte)], codepoint_to_utf8(c.cp)) << "byte " << c.byte;
    const auto found = map.byte_of_codepoint.find(c.cp);
    ASSERT_NE(found, map.byte_of_codepoint.end()) << "byte " << c.byte;
    EXPECT_EQ(found->second, c.byte);
  }
}

TEST(ByteLevelMap, EveryByteHasItsOwnPrintableCharacter) {
  const ByteLevelMap& map = byte_level_map();
  std::set<std::string> seen;
  for (int b = 0; b < 256; ++b) {
    const std::string& text = map.byte_text[static_cast<std::size_t>(b)];
    const std::vector<std::uint32_t> cps = utf8_to_codepoints(text);
    ASSERT_EQ(cps.size(), 1u) << "byte " << b;
    const std::uint16_t flags = codepoint_flags(cps[0]);
    // This is why 0xAD cannot stand for itself: U+00AD, the soft hyphen, has class UC_OTHER.
    EXPECT_EQ(flags & (UC_WHITESPACE | UC_OTHER | UC_UNASSIGNED | UC_SEPARATOR), 0) << "byte " << b;
    EXPECT_TRUE(seen.insert(text).second) << "byte " << b;
    EXPECT_EQ(byte_level_byte(text), b);
  }
  EXPECT_EQ(map.byte_of_codepoint.size(), 256u);
}

TEST(ByteLevelByte, AnswersMinusOneForAnythingButOneMappedCharacter) {
  struct Case {
    const char* name;
    std::string text;
    int byte;
  };
  const Case cases[] = {
      {"U+0120", "\xC4\xA0", 32},
      {"U+0041", "A", 0x41},
      {"U+4E2D has no byte", "\xE4\xB8\xAD", -1},
      {"empty", "", -1},
      {"two characters", "\xC4\xA0\xC4\xA0", -1},
      {"malformed", "\xC4", -1},
      {"lone continuation", "\x80", -1},
      {"raw space is not a stand-in", " ", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_level_byte(c.text), c.byte) << c.name;
  }
}

}  // namespace
}  // namespace transcribe::unicode
