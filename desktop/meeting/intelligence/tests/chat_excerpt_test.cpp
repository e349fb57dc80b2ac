// The search words of a text and the transcript excerpt for a question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/meeting/intelligence/chat_excerpt.h"

namespace hesk::meeting {
namespace {

TEST(SplitTextUnits, LowersAndSplitsAtEverythingButLettersAndDigits) {
  struct Case {
    const char* text;
    std::vector<std::string> units;
  };
  const std::vector<Case> cases = {
      {"The Q3 budget, the BUDGET!", {"the", "budget", "the", "budget"}},
      {"it's a re-run of v2 at 10:45", {"run"}},
      {"Größe über 1000", {"größe", "über", "1000"}},
      {"日本 ab", {"日本"}},  // two characters of three bytes each
      {"naïve_co-op", {"naïve"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_text_units(c.text), c.units) << c.text;
}

// Numbered lines of 20 bytes each ("line 0007 filler xxx", 21 with its break); every
// `topical_every`-th mentions the budget instead.
std::string numbered_line(int i, bool topical) {
  char line[32];
  std::snprintf(line, sizeof line, "line %04d %s", i, topical ? "budget mmm" : "filler xxx");
  return line;
}

std::string numbered_lines(int count, int topical_every) {
  std::string out;
  for (int i = 0; i < count; ++i) out += numbered_line(i, i % topical_every == 0) + "\n";
  return out;
}

TEST(TranscriptExcerpt, FitsTheBudget) {
  // Ten lines of 7 bytes (8 with the break): 79 bytes, so a budget of 40 leaves a tail of 8.
  const std::string ten = "L0 alfa\nL1 brav\nL2 char\nL3 delt\nL4 echo\nL5 foxt\nL6 golf\nL7 hote\nL8 indi\nL9 juli";
  struct Case {
    const char* name;
    std::string transcript;
    std::string question;
    std::uint64_t budget;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"exactly the budget is sent whole and trimmed", "  \n" + ten + "\n\n", "alfa", ten.size(), ten},
      {"one line over: the tail cut forward to a character boundary", "ab\xc3\xa9xyz", "q", 4, "[…]\nxyz"},
      {"two lines over: the last budget bytes", "first line\nsecond", "q", 9, "[…]\nne\nsecond"},
      {"a question of short words keeps only the tail", ten, "is it ok", 40, "[…]\nL9 juli\n"},
      {"the best line joins the tail, a gap marked before the tail", ten, "Alfa?", 40, "L0 alfa\n[…]\nL9 juli\n"},
      {"adjacent kept lines have no marker between them", ten, "indi", 40, "[…]\nL8 indi\nL9 juli\n"},
      {"blank and carriage-return lines count for nothing",
       "L0 alfa\r\n   \r\n\nL1 brav\r\nL2 char  \r\n \t\nL3 delt\r\nL4 echo\r\nL5 foxt\r\nL6 golf\r\nL7 hote\r\n"
       "L8 indi\r\nL9 juli\r\n",
       "char", 40, "[…]\nL2 char\n[…]\nL9 juli\n"},
      {"leading white space of a line stays", "  one one\n  two two\n  three three\n  four four", "two", 20,
       "[…]\n  two two\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerpt_transcript_for_question(c.transcript, c.question, c.budget), c.excerpt) << c.name;
  }
}

TEST(TranscriptExcerpt, FourHundredLinesAtBudgetOneThousand) {
  // Every tenth line mentions the budget: 40 candidates of 21 bytes beside the 9-line tail.
  const std::string excerpt = excerpt_transcript_for_question(numbered_lines(400, 10), "What about the budget?", 1000);
  // The tail is the last 9 lines (9 × 21 = 189 ≤ 200); the best lines come next until 1000
  // would be passed: 38 more (189 + 38 × 21 = 987), equal scores in transcript order. One marker
  // stands for each gap, none before line 0 and none after the last line.
  std::string expected = numbered_line(0, true) + "\n";
  for (int i = 10; i < 380; i += 10) expected += "[…]\n" + numbered_line(i, true) + "\n";
  expected += "[…]\n";
  for (int i = 391; i < 400; ++i) expected += numbered_line(i, false) + "\n";
  EXPECT_EQ(excerpt, expected);
}

TEST(TranscriptExcerpt, RarerWordsWeighMoreAndTiesKeepTranscriptOrder) {
  // "budget" is on every line, "risk" only on two: those two come first, then the earliest of
  // the equal rest while they fit.
  std::string transcript;
  for (int i = 0; i < 30; ++i) transcript += i == 7 || i == 12 ? "budget risk here\n" : "budget talk here\n";
  transcript += "closing words now";
  EXPECT_EQ(excerpt_transcript_for_question(transcript, "budget risk", 90),
            "budget talk here\nbudget talk here\n[…]\nbudget risk here\n[…]\nbudget risk here\n[…]\n"
            "closing words now\n");
}

}  // namespace
}  // namespace hesk::meeting
