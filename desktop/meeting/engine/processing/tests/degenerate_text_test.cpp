/*
 * Pins down which transcript texts count as no speech, and how the line filter and the whole-text
 * segment treat blank, made-up and real text.
 */
#include "desktop/meeting/engine/processing/degenerate_text.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::meeting {
namespace {

TEST(IsDegenerateTranscript, SortsMadeUpTextFromSpeech) {
  struct Case {
    const char* name;
    std::string text;
    bool degenerate;
  };
  // Several rows sit on either side of a limit: 80 starred characters are made up and 81 are not,
  // eight repeats of a word are and seven are not. In brackets, capitals with a digit are a tag,
  // while digits alone or lower-case letters are kept as words.
  const Case cases[] = {
      {"empty", "", true},
      {"blank", " \t\n ", true},
      {"blank audio tag", "[BLANK_AUDIO]", true},
      {"music tag", "[MUSIC]", true},
      {"spaced tag with digit", "[ 2 SPEAKERS ]", true},
      {"lower-case tag is words", "[Music]", false},
      {"other script in brackets", "[संगीत]", false},
      {"digits only in brackets", "[2024]", false},
      {"starred marker", "*laughs*", true},
      {"starred 80 chars", "*" + std::string(80, 'a') + "*", true},
      {"starred 81 chars", "*" + std::string(81, 'a') + "*", false},
      {"lone star pair", "**", true},  // punctuation only
      {"dots", "...", true},
      {"question and bang", "?!", true},
      {"dashes with space", "- -", true},
      {"ellipsis character has no words", "\u2026", false},
      {"trigram three times", "we will see we will see we will see", true},
      {"one word eight times", "no no no no no no no no", true},
      {"seven repeats are too short", "no no no no no no no", false},
      {"ordinary sentence", "let us move the launch to next tuesday please everyone", false},
      {"short speech", "okay", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_degenerate_transcript(c.text), c.degenerate) << c.name;
}

TEST(KeepRealSpeechLines, DropsBlankAndMadeUpLinesAndTrimsTheRest) {
  // Windows line ends leave no \r behind, and dropped lines leave neither a gap nor a final
  // newline.
  EXPECT_EQ(keep_real_speech_lines("  hello there \r\n\n[MUSIC]\n*cough*\r\nsee you\n"), "hello there\nsee you");
  EXPECT_EQ(keep_real_speech_lines("[BLANK_AUDIO]\n..."), "");
}

TEST(WholeTextSegment, SpansTheLimitOrGivesNothing) {
  // The limit becomes the end of the one segment, which starts at 0.
  EXPECT_EQ(whole_text_segment("  hi there \n", 5000), (std::vector<AsrSegment>{{"hi there", 0, 5000}}));
  EXPECT_TRUE(whole_text_segment(" \n ", 5000).empty());
}

}  // namespace
}  // namespace hesk::meeting
