#include "desktop/meeting/intelligence/evidence_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hesk::meeting {
namespace {

TEST(NormalizeForMatch, KeepsLowerCaseAsciiWordsDigitsAndApostrophes) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"Ship the Q3 report, by Friday!", "ship the q3 report by friday"},
      {"Café", "caf"},
      {"  We'll\tsee\n O'Neil-Smith  ", "we'll see o'neil smith"},
      {"?!... — «»", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_for_match(c.input), c.expected) << c.input;
}

TEST(EvidenceSupported, NeedsThreeWordsAndAWholeQuoteOrALongEnoughRun) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    std::optional<std::string> evidence;
    bool expected;
  };
  const Case cases[] = {
      {"two-word quote, though verbatim", "then we ship friday as planned", "ship friday", false},
      {"same words after normalising", "so we'll ship on friday, okay", "We'll ship on Friday", true},
      {"substring ignores word boundaries", "can apple pies be ordered", "an apple pie", true},
      {"ten words sharing a run of five", "so alpha bravo charlie delta echo then golf hotel india juliet done",
       "alpha bravo charlie delta echo foxtrot golf hotel india juliet", true},
      {"ten words sharing runs of four at most", "so alpha bravo charlie delta then foxtrot golf hotel india done",
       "alpha bravo charlie delta echo foxtrot golf hotel india juliet", false},
      {"six words sharing a run of four", "one two three four and five six", "one two three four five six", true},
      {"six words sharing a run of three", "one two three and four five six", "one two three four five six", false},
      {"five words need only three", "we will ship something it today", "we will ship it today", true},
      {"three words need all three", "we will then ship", "we will ship", false},
      {"punctuation-only evidence", "... -- !!! ???", "... -- !!! ???", false},
      // Letters outside ASCII all fall away, so a Devanagari quote never matches, even verbatim.
      {"Devanagari quote", "हम शुक्रवार को भेजेंगे", "हम शुक्रवार को भेजेंगे", false},
      {"no evidence", "we will ship it today", std::nullopt, false},
      {"no transcript", std::nullopt, "not said anywhere at all", true},
      {"no transcript and no evidence", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(evidence_supported(c.transcript, c.evidence), c.expected) << c.name;
}

TEST(SupportMatches, TrimsAndIgnoresAsciiCaseWhenThereIsATranscript) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    std::optional<std::string> support;
    const char* expected_word;
    bool expected;
  };
  const Case cases[] = {
      {"capitals in spaces", "t", " FIRM ", "firm", true},
      {"mixed case", "t", "Explicit", "explicit", true},
      {"another word", "t", "tentative", "firm", false},
      {"a longer word", "t", "firmly", "firm", false},
      {"blank", "t", "  ", "firm", false},
      {"absent", "t", std::nullopt, "firm", false},
      {"absent without a transcript", std::nullopt, std::nullopt, "firm", true},
      {"another word without a transcript", std::nullopt, "tentative", "explicit", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support_matches(c.transcript, c.support, c.expected_word), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hesk::meeting
