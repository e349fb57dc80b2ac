/*
 * Checks the pre-tokenizers end to end and the split rules on partial ranges. Byte-level output is
 * decoded back to raw bytes first, so one readable list of expected words serves both the raw and
 * the byte-level form. Fixed samples pin where each rule set cuts, further tests cover empty,
 * overlong and malformed input, and random texts check that no rule loses, adds or reorders a
 * byte.
 */
#include "speech-engine/core/unicode/pretokenize.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "speech-engine/core/unicode/byte_level_map.h"
#include "speech-engine/core/unicode/split_rules.h"
#include "speech-engine/core/unicode/utf8.h"

namespace transcribe::unicode {
namespace {

using Words = std::vector<std::string>;

// A byte-level word back to the bytes it spells.
std::string byte_level_decode(const std::string& word) {
  std::string bytes;
  for (const std::uint32_t cp : utf8_to_codepoints(word)) {
    const auto& lookup = byte_level_map().byte_of_codepoint;
    const auto found = lookup.find(cp);
    // EXPECT is used because ASSERT needs a function returning void; an unknown character is
    // reported and then skipped, so the caller's comparison fails as well.
    EXPECT_NE(found, lookup.end()) << "not a stand-in: U+" << std::hex << cp;
    if (found != lookup.end()) bytes.push_back(static_cast<char>(found->second));
  }
  return bytes;
}

// Decodes word by word, keeping the cuts visible; joining first would hide a wrong split.
Words decoded(const Words& words) {
  Words out;
  for (const std::string& word : words) out.push_back(byte_level_decode(word));
  return out;
}

TEST(Pretokenize, EachRuleSetCutsTheSampleTexts) {
  struct Case {
    const char* text;
    Words gpt2;
    Words granite;
    Words qwen2;
  };
  // In "a   b" the run of three spaces gives up its last one to the next word, hence "  " and "
  // b". Only granite and qwen2 fold case in contractions, so "'M" stays whole there. They also let
  // a tab lead a word, leave the space before a number on its own, and cut number runs after 3 and
  // 1 digits. In "hi  \n  there" they end a piece right after the last line break, while gpt2
  // takes all the white space but the final space. Only qwen2 attaches a line break to the ";" or
  // "!" before it.
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}, {"Hello", " world"}, {"Hello", " world"}},
      {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
      {"  hi", {" ", " hi"}, {" ", " hi"}, {" ", " hi"}},
      {"x  ", {"x", "  "}, {"x", "  "}, {"x", "  "}},
      {"I'M", {"I", "'", "M"}, {"I", "'M"}, {"I", "'M"}},
      {"don't stop", {"don", "'t", " stop"}, {"don", "'t", " stop"}, {"don", "'t", " stop"}},
      {"12345", {"12345"}, {"123", "45"}, {"1", "2", "3", "4", "5"}},
      {"3.14", {"3", ".", "14"}, {"3", ".", "14"}, {"3", ".", "1", "4"}},
      {"x = 10;\n",
       {"x", " =", " 10", ";", "\n"},
       {"x", " =", " ", "10", ";", "\n"},
       {"x", " =", " ", "1", "0", ";\n"}},
      {"\tfoo", {"\t", "foo"}, {"\tfoo"}, {"\tfoo"}},
      {"foo!\n\nbar", {"foo", "!", "\n", "\n", "bar"}, {"foo", "!", "\n\n", "bar"}, {"foo", "!\n\n", "bar"}},
      {"a\r\n\r\nb", {"a", "\r\n\r", "\n", "b"}, {"a", "\r\n\r\n", "b"}, {"a", "\r\n\r\n", "b"}},
      {"hi  \n  there", {"hi", "  \n ", " there"}, {"hi", "  \n", " ", " there"}, {"hi", "  \n", " ", " there"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pretokenize_gpt2_raw(c.text), c.gpt2) << "gpt2 raw: " << c.text;
    EXPECT_EQ(decoded(pretokenize_gpt2(c.text)), c.gpt2) << "gpt2: " << c.text;
    EXPECT_EQ(decoded(pretokenize_granite(c.text)), c.granite) << "granite: " << c.text;
    EXPECT_EQ(decoded(pretokenize_qwen2(c.text)), c.qwen2) << "qwen2: " << c.text;
  }
}

TEST(Pretokenize, ByteLevelWordsSpellEveryByteWithItsStandIn) {
  EXPECT_EQ(pretokenize_gpt2("Hello world"), (Words{"Hello", "\xC4\xA0world"}));
  // U+00E9 is C3 A9, whose stand-ins are U+00C3 and U+00A9.
  EXPECT_EQ(pretokenize_gpt2("caf\xC3\xA9"), (Words{"caf\xC3\x83\xC2\xA9"}));
  EXPECT_EQ(pretokenize_qwen2("a\nb"), (Words{"a", "\xC4\x8A", "b"}));
}

TEST(Pretokenize, EmptyTextGivesNoWords) {
  EXPECT_TRUE(pretokenize_gpt2("").empty());
  EXPECT_TRUE(pretokenize_gpt2_raw("").empty());
  EXPECT_TRUE(pretokenize_granite("").empty());
  EXPECT_TRUE(pretokenize_qwen2("").empty());
}

TEST(Pretokenize, OverlongNulComesBackInItsShortestForm) {
  // The expected word is built by count because a "\0" literal would convert to an empty string.
  // In byte-level form the same zero byte becomes U+0100, which is C4 80.
  EXPECT_EQ(pretokenize_gpt2_raw("\xC0\x80"), (Words{std::string(1, '\0')}));
  EXPECT_EQ(pretokenize_gpt2("\xC0\x80"), (Words{"\xC4\x80"}));
}

TEST(Pretokenize, BadInputPassesTheDecodingErrorOn) {
  using Pretokenizer = Words (*)(std::string_view);
  const Pretokenizer all[] = {pretokenize_gpt2, pretokenize_gpt2_raw, pretokenize_granite, pretokenize_qwen2};
  struct Case {
    std::string text;
    const char* message;
  };
  // Each text fails at another point of decoding: a two-byte character cut short, a continuation
  // byte in lead position, and a four-byte form whose value, 0x140000, lies above U+10FFFF.
  const Case cases[] = {
      {"ok \xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"a\xF5\x80\x80\x80", "transcribe::unicode: codepoint out of range"},
  };
  for (const Case& c : cases) {
    for (const Pretokenizer pretokenize : all) {
      try {
        pretokenize(c.text);
        // Reached only if the call returned normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no exception for " << c.message;
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST(SplitRules, PositionsOutsideTheRangeHoldNoCharacter) {
  using Splitter = CutList (*)(std::span<const std::uint32_t>, std::size_t, std::size_t);
  struct Case {
    const char* name;
    const char* text;
    std::size_t first;
    std::size_t end;
    Splitter split;
    CutList cuts;
  };
  // Cuts are positions in the whole span, not offsets from first: granite on "12345" from 1 takes
  // three digits up to 4, then the last one up to 5. With "x's" cut at 2 the apostrophe cannot see
  // its "s", so it ends as a piece of its own at 2. An empty range yields no cuts, and an end of 9
  // is capped to the text's 2.
  const Case cases[] = {
      {"letters stop at end", "hello", 0, 3, split_gpt2, {3}},
      {"no merge with a letter before first", "ab", 1, 2, split_gpt2, {2}},
      {"space and word inside", "a b c", 1, 3, split_gpt2, {3}},
      {"contraction needs its letter inside", "x's", 1, 2, split_gpt2, {2}},
      {"contraction inside", "x's", 1, 3, split_gpt2, {3}},
      {"granite digits from first", "12345", 1, 5, split_granite, {4, 5}},
      {"qwen2 line break after the end", "!\n", 0, 1, split_qwen2, {1}},
      {"empty range", "abc", 2, 2, split_qwen2, {}},
      {"end past the text", "ab", 0, 9, split_gpt2, {2}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> cps = utf8_to_codepoints(c.text);
    EXPECT_EQ(c.split(cps, c.first, c.end), c.cuts) << c.name;
  }
}

// Whatever the text, the words are non-empty and join back into it.
TEST(Pretokenize, WordsJoinBackIntoTheText) {
  // Separate entries such as "'" and "re" can meet to form a contraction across pieces. U+1F600
  // and U+2EBF0 lie above the BMP, so they reach the classifier's bisection instead of its cache.
  const char* pieces[] = {"a",
                          "Z",
                          "q",
                          "s",
                          "re",
                          "ll",
                          "'",
                          "'S",
                          " ",
                          " ",
                          "  ",
                          "\t",
                          "\n",
                          "\r",
                          "\r\n",
                          "0",
                          "7",
                          "42",
                          ".",
                          ",",
                          "!",
                          "?",
                          "-",
                          "$",
                          "\xC3\xA9",
                          "\xE4\xB8\xAD",
                          "\xF0\x9F\x98\x80",
                          "\xCC\x80",
                          "\xC2\xA0",
                          "\xE2\x80\xA8",
                          "\xF0\xAE\xAF\xB0",
                          "\xE0\xA5\xA7",
                          "_",
                          "\x01"};
  // The fixed seed repeats the same texts from run to run, so a failure can be reproduced.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 24);
  using Pretokenizer = Words (*)(std::string_view);
  struct Rules {
    const char* name;
    Pretokenizer pretokenize;
    bool byte_level;
  };
  const Rules rules[] = {{"gpt2", pretokenize_gpt2, true},
                         {"gpt2 raw", pretokenize_gpt2_raw, false},
                         {"granite", pretokenize_granite, true},
                         {"qwen2", pretokenize_qwen2, true}};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // The length is drawn once, in the loop's initializer, and is at least 1, so the text is never
    // empty.
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    for (const Rules& r : rules) {
      std::string joined;
      for (const std::string& word : r.pretokenize(text)) {
        ASSERT_FALSE(word.empty()) << r.name << ": " << text;
        joined += r.byte_level ? byte_level_decode(word) : word;
      }
      // Exact equality can be asked for only because the pieces hold shortest-form UTF-8; an
      // overlong form would come back shorter.
      ASSERT_EQ(joined, text) << r.name;
    }
  }
}

}  // namespace
}  // namespace transcribe::unicode
