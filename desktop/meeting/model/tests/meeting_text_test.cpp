/*
 * Checks the text helpers of the meeting model with fixed inputs and outputs: time labels,
 * shortened texts, meeting labels and replies wrapped in code fences. The tests share no state and
 * can run in any order. Many cases sit right at a limit, or use characters of several bytes to
 * show whether bytes or characters are counted.
 */
#include "desktop/meeting/model/meeting_text.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::meeting {
namespace {

TEST(FormatMmSs, WritesMinutesPastTheHourAndPadsToTwoDigits) {
  struct Case {
    std::uint64_t ms;
    const char* expected;
  };
  // 3725000 ms are 3725 s, or 62 minutes and 5 seconds; part seconds are dropped, so 59999 stays
  // at 00:59.
  const Case cases[] = {
      {0, "00:00"}, {59999, "00:59"}, {65000, "01:05"}, {83500, "01:23"}, {3725000, "62:05"}, {7500000, "125:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_mm_ss(c.ms), c.expected) << c.ms;
}

TEST(TruncateErrorBody, KeepsShortBodiesAndCutsLongOnesBeforeASplitCharacter) {
  // Exactly 800 bytes is still within the limit and gets no dots.
  std::string exact(800, 'x');
  EXPECT_EQ(truncate_error_body(exact), exact);

  // 799 ASCII bytes, then a two-byte character across the 800-byte mark.
  std::string split = std::string(799, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(truncate_error_body(split), std::string(799, 'a') + "...");

  std::string long_ascii(900, 'b');
  // The dots come on top of the limit, 803 bytes in all.
  EXPECT_EQ(truncate_error_body(long_ascii), std::string(800, 'b') + "...");
}

TEST(TruncateWithEllipsis, CountsCharactersAndTrims) {
  EXPECT_EQ(truncate_with_ellipsis("banana", 3), "ban \u2026");
  // Seven characters before trimming, three after, so trimming has to come first.
  EXPECT_EQ(truncate_with_ellipsis("  abc  ", 3), "abc");
  // Characters, not bytes: three two-byte letters fit a maximum of three.
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9 \u2026");
}

TEST(DigestRefLabel, FallsBackToUntitledAndAddsTheDate) {
  // Blank title and date count as absent.
  EXPECT_EQ(digest_ref_label("  ", " "), "Untitled meeting");
  EXPECT_EQ(digest_ref_label(" Standup ", ""), "Standup");
  EXPECT_EQ(digest_ref_label("", " 2024-05-01 "), "Untitled meeting \u00b7 2024-05-01");
  EXPECT_EQ(digest_ref_label("Standup", "Mon"), "Standup \u00b7 Mon");
}

TEST(StripCodeFences, RemovesOnlyAFenceAtTheStart) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"json fence", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"bare fence with spaces", "  ```\n  {}  \n```  ", "{}"},
      {"fence alone", "```", ""},
      {"no closing fence", "```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"fence in the middle", "see ```json\n{}\n```", "see ```json\n{}\n```"},
      {"no fence", "  plain  ", "plain"},
      {"crlf after tag", "```json\r\n{}\r\n```", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_code_fences(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace hesk::meeting
