/*
 * Pins the code point classifier to its Unicode data from two sides. Hand-picked code points fix
 * the expected flag words, the table tests check the ordering and run rules that the classifier's
 * range fill and bisection rely on, and a sweep of the whole code space compares codepoint_flags
 * with a plain walk over the same rows. The sweep shows only that lookup and tables agree; wrong
 * table data has to be caught by the hand-written values.
 */
#include "speech-engine/core/unicode/codepoint_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "speech-engine/core/unicode/codepoint_tables.h"

namespace transcribe::unicode {
namespace {

TEST(CodepointFlags, ClassifiesAsUnicode15Point1Says) {
  struct Case {
    const char* name;
    std::uint32_t cp;
    std::uint16_t flags;
  };
  // A flag word is one class bit plus 0x100 for white space: tab is 0x80 + 0x100 = 0x180 and space
  // is 0x08 + 0x100 = 0x108.
  const Case cases[] = {
      {"space", 0x0020, 0x108},
      {"tab", 0x0009, 0x180},
      {"next line", 0x0085, 0x180},
      {"no-break space", 0x00A0, 0x108},
      {"line separator", 0x2028, 0x108},
      {"ogham space", 0x1680, 0x108},
      {"ideographic space", 0x3000, 0x108},
      {"zero width space is not white space", 0x200B, 0x80},
      {"letter A", 0x0041, 0x04},
      {"digit 0", 0x0030, 0x02},
      {"low line", 0x005F, 0x20},
      {"dollar", 0x0024, 0x40},
      {"soft hyphen", 0x00AD, 0x80},
      {"combining grave", 0x0300, 0x10},
      {"emoji", 0x1F600, 0x40},
      {"language tag", 0xE0001, 0x80},
      {"variation selector 17", 0xE0100, 0x10},
      {"surrogate", 0xD800, 0x80},
      {"private use", 0xF8FF, 0x80},
      {"noncharacter FFFF", 0xFFFF, 0x01},
      {"plane 15 private use", 0xF0000, 0x80},
      {"noncharacter 10FFFE", 0x10FFFE, 0x01},
      {"last code point", 0x10FFFF, 0x01},
      // New in 15.1: CJK Extension I and the extra ideographic description characters.
      {"CJK Extension I first", 0x2EBF0, 0x04},
      {"CJK Extension I last", 0x2EE5D, 0x04},
      {"after CJK Extension I", 0x2EE5E, 0x01},
      {"ideographic description 2FFC", 0x2FFC, 0x40},
      {"ideographic description 2FFF", 0x2FFF, 0x40},
      {"CJK stroke 31EF", 0x31EF, 0x40},
      // New only in 16.0.
      {"legacy computing 1FBCB", 0x1FBCB, 0x01},
      {"past the code space", 0x110000, 0x00},
      {"far past the code space", 0xFFFFFFFF, 0x00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codepoint_flags(c.cp), c.flags) << c.name;
  }
}

TEST(CodepointTables, RangesAreTheRunLengthFormOfTheCategories) {
  const auto ranges = codepoint_ranges();
  ASSERT_EQ(ranges.size(), 2273u);
  EXPECT_EQ(ranges.front().first, 0u);
  EXPECT_EQ(ranges.back().first, 0x110000u);
  EXPECT_EQ(ranges.back().flags, 0u);
  // The bound keeps the marker row from being row i, where its flags of 0 would fail the one-bit
  // check; it still serves as right-hand neighbour of the last real row.
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    EXPECT_LT(ranges[i].first, ranges[i + 1].first) << "row " << i;
    // Equal neighbours would be one run split in two, so this makes each row as long as it can be.
    EXPECT_NE(ranges[i].flags, ranges[i + 1].flags) << "row " << i;
    EXPECT_EQ(std::popcount(static_cast<unsigned>(ranges[i].flags)), 1) << "row " << i;
    // White space stays out of the rows; the classifier ORs it in from its own list.
    EXPECT_EQ(ranges[i].flags & ~UC_CLASS_MASK, 0) << "row " << i;
  }
  const CodepointRange first_rows[] = {
      {0x0000, 0x80}, {0x0020, 0x08}, {0x0021, 0x20}, {0x0024, 0x40}, {0x0025, 0x20}, {0x002B, 0x40},
      {0x002C, 0x20}, {0x0030, 0x02}, {0x003A, 0x20}, {0x003C, 0x40}, {0x003F, 0x20}, {0x0041, 0x04},
      {0x005B, 0x20}, {0x005E, 0x40}, {0x005F, 0x20}, {0x0060, 0x40}, {0x0061, 0x04}, {0x007B, 0x20},
      {0x007C, 0x40}, {0x007D, 0x20}, {0x007E, 0x40}, {0x007F, 0x80}, {0x00A0, 0x08}, {0x00A1, 0x20},
  };
  for (std::size_t i = 0; i < std::size(first_rows); ++i) {
    EXPECT_EQ(ranges[i].first, first_rows[i].first) << "row " << i;
    EXPECT_EQ(ranges[i].flags, first_rows[i].flags) << "row " << i;
  }
  // Surrogates and the private use area run together in one row.
  const auto surrogates =
      std::find_if(ranges.begin(), ranges.end(), [](const CodepointRange& r) { return r.first == 0xD800; });
  ASSERT_NE(surrogates, ranges.end());
  EXPECT_EQ(surrogates->flags, 0x80);
  EXPECT_EQ((surrogates + 1)->first, 0xF900u);
}

TEST(CodepointTables, WhitespaceIsTheTwentyFiveWhiteSpaceCodePoints) {
  const auto whitespace = whitespace_codepoints();
  // The order counts as much as the values, because codepoint_flags looks for white space above
  // the BMP with a binary search.
  const std::vector<std::uint32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(std::vector<std::uint32_t>(whitespace.begin(), whitespace.end()), expected);
}

// The BMP cache and the bisection above it must both agree with a plain lookup of the rows.
TEST(CodepointFlags, EveryCodePointMatchesItsRow) {
  const auto ranges = codepoint_ranges();
  const auto whitespace = whitespace_codepoints();
  std::size_t row = 0;
  // Running to 0x110001 goes past the code space, so the marker row's flags of 0 are checked too.
  // As cp only grows, row only moves forward and needs no search.
  for (std::uint32_t cp = 0; cp <= 0x110001; ++cp) {
    while (row + 1 < ranges.size() && ranges[row + 1].first <= cp) ++row;
    std::uint16_t expected = ranges[row].flags;
    if (std::find(whitespace.begin(), whitespace.end(), cp) != whitespace.end()) expected |= UC_WHITESPACE;
    // ASSERT stops at the first mismatch; a broken table could otherwise report over a million
    // failures.
    ASSERT_EQ(codepoint_flags(cp), expected) << std::hex << "U+" << cp;
  }
}

}  // namespace
}  // namespace transcribe::unicode
