/*
 * Pins down the UTF-8 decoder and encoder through tables of inputs with their exact results, and
 * through exact error texts for refused input. The decode tests fix both sides of a deliberately
 * lenient contract: broken byte patterns throw, while overlong forms, surrogates and values above
 * U+10FFFF come back as decoded. The encode tests check the values where the byte count changes,
 * then feed the encoder's output back through the decoder for the whole code space. Changing a
 * message or tightening a range therefore shows up here as a failure.
 */
#include "speech-engine/core/unicode/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace transcribe::unicode {
namespace {

// The message of the std::invalid_argument that `fn` throws, or "" when it throws nothing.
template <typename Fn>
std::string invalid_argument_message(Fn fn) {
  try {
    // An exception of another type is not caught here; it leaves the helper and fails the test.
    fn();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(Utf8Decode, DecodesEachSequenceLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::uint32_t> codepoints;
  };
  // The expected values follow from the payload bits alone: F5 80 80 80 gives 5 << 18 = 0x140000.
  // The NUL case passes its length, since a plain literal would end the string after "a".
  const Case cases[] = {
      {"ascii", "Az 0", {0x41, 0x7A, 0x20, 0x30}},
      {"two-byte", "\xC3\xA9", {0xE9}},
      {"three-byte", "\xE4\xB8\xAD", {0x4E2D}},
      {"four-byte", "\xF0\x9F\x98\x80", {0x1F600}},
      {"mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", {0x61, 0xE9, 0x4E2D, 0x1F600, 0x7A}},
      {"nul byte", std::string("a\0b", 3), {0x61, 0x00, 0x62}},
      {"overlong nul", "\xC0\x80", {0x0000}},
      {"surrogate", "\xED\xA0\x80", {0xD800}},
      {"above the code space", "\xF5\x80\x80\x80", {0x140000}},
      {"largest four-byte value", "\xF7\xBF\xBF\xBF", {0x1FFFFF}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_codepoints(c.bytes), c.codepoints) << c.name;
  }
}

TEST(Utf8Decode, MalformedInputGivesTheFixedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xC3A" would
  // be read as one oversized escape, not as C3 followed by the letter A.
  const Case cases[] = {
      {"lone C3", "\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"C3 then ASCII",
       "\xC3"
       "A",
       "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"cut after valid text", "ok\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"lone continuation", "\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"continuation after text", "a\xBF", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"F8 lead", "\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"FF lead", "\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"three-byte cut short", "\xE4\xB8", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"three-byte broken",
       "\xE4"
       "A\xAD",
       "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"four-byte cut short", "\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"four-byte broken",
       "\xF0\x9F\x98"
       "A",
       "transcribe::unicode: malformed UTF-8 (4-byte)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_argument_message([&] { utf8_to_codepoints(c.bytes); }), c.message) << c.name;
  }
}

TEST(Utf8Decode, NextCodepointAdvancesPastEachSequence) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  // Running sums of the sequence lengths 1, 2, 3 and 4.
  const std::size_t expected_positions[] = {1, 3, 6, 10};
  std::size_t pos = 0;
  for (const std::size_t expected : expected_positions) {
    next_codepoint(text, pos);
    EXPECT_EQ(pos, expected);
  }
}

TEST(Utf8Decode, PositionAtTheEndIsRefused) {
  std::size_t pos = 2;
  EXPECT_THROW(next_codepoint("ab", pos), std::invalid_argument);
  // The throw comes before any advance, so the caller's position still names the place that was
  // refused.
  EXPECT_EQ(pos, 2u);
}

TEST(Utf8Encode, EncodesAtEachLengthBoundary) {
  struct Case {
    std::uint32_t cp;
    std::string bytes;
  };
  // Neighbouring values sit on either side of each length change, such as 0x7FF (two bytes) and
  // 0x800 (three). Zero needs the counted constructor, because "" would hold no byte.
  const Case cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7F"},           {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codepoint_to_utf8(c.cp), c.bytes) << std::hex << c.cp;
  }
}

TEST(Utf8Encode, ValuesAboveTheCodeSpaceAreRefused) {
  // 0x1FFFFF shows the asymmetry: the decoder returns it for F7 BF BF BF, but the encoder refuses
  // it.
  for (const std::uint32_t cp : {0x110000u, 0x1FFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(invalid_argument_message([&] { codepoint_to_utf8(cp); }), "transcribe::unicode: codepoint out of range")
        << std::hex << cp;
  }
}

TEST(Utf8Encode, EveryCodePointRoundTrips) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = codepoint_to_utf8(cp);
    std::size_t pos = 0;
    const std::uint32_t back = next_codepoint(bytes, pos);
    // ASSERT stops at the first mismatch; EXPECT could report over a million of them.
    ASSERT_EQ(back, cp);
    ASSERT_EQ(pos, bytes.size()) << std::hex << cp;
    ASSERT_EQ(utf8_sequence_length(static_cast<unsigned char>(bytes[0])), static_cast<int>(bytes.size()));
  }
}

TEST(Utf8SequenceLength, FollowsTheUpperFourBitsOfTheLead) {
  struct Case {
    unsigned char lead;
    int length;
  };
  // Only a lookup by lead, not a validity check: F8 and FF give 4 here although next_codepoint
  // throws on them.
  const Case cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2},
                        {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 4}, {0xFF, 4}};
  for (const Case& c : cases) {
    // Widened to int so that the failure text shows a number and not a raw character.
    EXPECT_EQ(utf8_sequence_length(c.lead), c.length) << std::hex << int{c.lead};
  }
}

}  // namespace
}  // namespace transcribe::unicode
