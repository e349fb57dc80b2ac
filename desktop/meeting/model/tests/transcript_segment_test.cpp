/*
 * Checks the small text helpers around transcript segments: splitting text into words for
 * comparison, counting the words two sets share, rendering segments as stamped lines, and deriving
 * source and speaker from a track's file name. The tests are independent of one another and share
 * no state.
 */
#include "desktop/meeting/model/transcript_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hesk::meeting {
namespace {

using Words = std::vector<std::string>;

TEST(ComparisonWords, LowerCasesFullyAndSplitsOnEverythingButLettersDigitsAndApostrophe) {
  struct Case {
    const char* name;
    const char* input;
    Words expected;
  };
  // Only the ASCII apostrophe stays inside a word; the typographic one splits it. Digits and other
  // numerics count as word characters, so the superscript two stays, and the Roman numeral twelve
  // is lower-cased to its small form.
  const Case cases[] = {
      {"punctuation and dash", "Don't STOP\u2014now, 42!", {"don't", "stop", "now", "42"}},
      {"typographic apostrophe splits", "Don\u2019t", {"don", "t"}},
      // U+0130 lower-cases to i and a combining dot, which is no letter and so ends the word.
      {"two-character lower case", "\u0130stanbul", {"i", "stanbul"}},
      {"other numerics, lower-cased too", "x\u00b2 \u216b", {"x\u00b2", "\u217b"}},
      {"repeats stay", "la la  la", {"la", "la", "la"}},
      {"separators only", " ,.;\u2014 ", {}},
      {"non-Latin letters",
       "\u041f\u0420\u0418\u0412\u0415\u0422 \u4e16\u754c",
       {"\u043f\u0440\u0438\u0432\u0435\u0442", "\u4e16\u754c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(comparison_words(c.input), c.expected) << c.name;
}

// Swapping the arguments must not change the count, and an empty set shares nothing.
TEST(SharedWordCount, CountsDistinctCommonWordsWhicheverSetIsLarger) {
  std::unordered_set<std::string> small{"a", "b", "c"};
  std::unordered_set<std::string> large{"b", "c", "d", "e", "f"};
  EXPECT_EQ(shared_word_count(small, large), 2U);
  EXPECT_EQ(shared_word_count(large, small), 2U);
  EXPECT_EQ(shared_word_count({}, large), 0U);
}

TEST(RenderTranscriptText, OneStampedLinePerSegment) {
  std::vector<MeetingTranscriptSegment> segments{
      {"mic", "you", "You", 83500, 84000, "  hello \n"},
      {"system", "speaker_1", "Speaker 1", 3725000, 3726000, "minutes  past\tthe hour"},
  };
  // Stamps are minutes and seconds, and minutes do not roll over into hours: 83500 ms is 83 s, so
  // 01:23, and 3725000 ms is 3725 s, so 62:05. Text is trimmed at its ends only; inner double
  // spaces and tabs stay.
  EXPECT_EQ(render_transcript_text(segments), "[01:23 You] hello\n[62:05 Speaker 1] minutes  past\tthe hour");
  EXPECT_EQ(render_transcript_text({}), "");
}

TEST(TrackLabels, OnlyExactlySystemWavIsTheSystemTrack) {
  struct Case {
    std::filesystem::path wav;
    const char* source;
    const char* id;
    const char* name;
  };
  // The match is on the file name alone and respects case, so "System.wav" falls to the
  // microphone, as does any other name here, even one that is not valid UTF-8.
  const Case cases[] = {
      {"/m/local-1/system.wav", "system", "speaker_1", "Speaker 1"},
      {"system.wav", "system", "speaker_1", "Speaker 1"},
      {"/m/local-1/mic.wav", "mic", "you", "You"},
      {"/m/local-1/System.wav", "mic", "you", "You"},
      {"/m/local-1/meeting.merged.wav", "mic", "you", "You"},
      {std::string("/m/\xff.wav"), "mic", "you", "You"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_source_label(c.wav), c.source) << c.wav;
    EXPECT_EQ(track_speaker_id(c.wav), c.id) << c.wav;
    EXPECT_EQ(track_speaker_name(c.wav), c.name) << c.wav;
  }
}

}  // namespace
}  // namespace hesk::meeting
