/*
 * Pins the romaniser's spelling by comparing whole outputs, first for common words and then for
 * single rules and odd input, and checks the block test at its limits. The romaniser tables share
 * one case type and one comparing helper. Most of the subtle rows concern the inherent "a", which
 * depends on the neighbouring characters and on whether the word already has a vowel.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/script/devanagari.h"

namespace hesk::core {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Takes a half-open range, so tables of different lengths can share it. EXPECT_EQ doesn't stop at
// a failure, and the case name tells which row broke.
void expect_romanized(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(romanize_devanagari(c->input), c->expected) << c->name;
  }
}

TEST(RomanizeDevanagari, GivesTheCommonSpellings) {
  // "kamal" and "kamlaa" show the rule for the inherent "a". In both, the first consonant keeps it
  // because the word has no vowel yet. The second one keeps it in "kamal", where just one letter
  // follows, but loses it in "kamlaa", where a vowel sign comes after the next consonant.
  const Case cases[] = {
      {"namaste", "नमस्ते", "namste"},
      {"bharat", "भारत", "bhaarat"},
      {"hindi", "हिंदी", "hindee"},
      {"kya", "क्या", "kyaa"},
      {"main", "मैं", "main"},
      {"kamal", "कमल", "kamal"},
      {"kamla", "कमला", "kamlaa"},
      {"samajhna", "समझना", "samjhnaa"},
      {"pradhan", "प्रधान", "pradhaan"},
      {"achha", "अच्छा", "achchaa"},
      {"krishna", "कृष्ण", "krishn"},
      {"dukh", "दुःख", "duhkh"},
      {"two words", "मेरा नाम", "meraa naam"},
  };
  expect_romanized(std::begin(cases), std::end(cases));
}

TEST(RomanizeDevanagari, HandlesTheEdges) {
  // The "flag" in the names is the romaniser's memory that the word already has a vowel. After
  // "ki1" it is still set, so the next consonant drops its "a" and gives "kmal"; a space clears it
  // and gives "kamal". Bytes that don't decode leave it set too.
  const Case cases[] = {
      {"empty", "", ""},
      {"no devanagari", "hello, world 123", "hello, world 123"},
      {"digits and danda stay", "१२३।", "१२३।"},
      {"letter without entry stays", "ऑफिस", "ऑphis"},
      {"unlisted consonant stays and the one before keeps its a", "कऩ", "kaऩ"},
      {"separate nukta", "\u091C\u093C\u0940", "jaee"},
      {"precomposed nukta letter", "\u095B\u0940", "zee"},
      {"flag survives digits", "कि1कमल", "ki1kmal"},
      {"flag cleared by space", "कि कमल", "ki kamal"},
      {"flag cleared by punctuation", "कि.कमल", "ki.kamal"},
      {"flag survives latin letters", "किxकमल", "kixkmal"},
      {"flag cleared by no-break space", "कि\u00A0कमल", "ki\u00A0kamal"},
      {"lone consonant", "क", "k"},
      {"consonant before space", "क ख", "k kh"},
      {"consonant before latin", "कx", "kx"},
      {"consonant before punctuation", "क,", "k,"},
      {"virama at the start", "\u094Dक", "k"},
      {"virama after a vowel", "अ\u094D", "a"},
      {"vowel sign after a vowel", "आे", "aae"},
      {"candrabindu", "माँ", "maan"},
      {"avagraha writes nothing", "ऽ", ""},
      {"om stays", "ॐ", "ॐ"},
      {"bad bytes copied", "\xFFक\xE0", "\xFFk\xE0"},
      {"a cut sequence is copied and keeps the word going", "कि\xE0\xA4कमल", "ki\xE0\xA4kmal"},
  };
  expect_romanized(std::begin(cases), std::end(cases));
}

TEST(ContainsDevanagari, LooksForTheBlock) {
  struct Probe {
    const char* name;
    std::string text;
    bool expected;
  };
  // The probes sit on both ends of U+0900..U+097F and one code point outside each. The bytes E0 A4
  // begin many Devanagari letters, yet without a third byte they are no character.
  const Probe probes[] = {
      {"empty", "", false},
      {"latin", "namaste", false},
      {"first of block", "x\u0900", true},
      {"last of block", "\u097F", true},
      {"just after the block", "\u0980", false},
      {"just before the block", "\u08FF", false},
      {"mixed", "hi नमस्ते", true},
      {"bad bytes only", "\xE0\xA4", false},
  };
  for (const Probe& p : probes) EXPECT_EQ(contains_devanagari(p.text), p.expected) << p.name;
}

}  // namespace
}  // namespace hesk::core
