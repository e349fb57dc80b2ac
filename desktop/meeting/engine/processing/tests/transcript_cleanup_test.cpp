// The clean-up and transliteration passes against the fake provider: the prompts and messages
// sent, the reply's tidying and length check, a missing key and an empty transcript, and the
// numbered lines of the transliteration with its fallback to the romanizer.
#include "desktop/meeting/engine/processing/transcript_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/script/devanagari.h"
#include "desktop/meeting/engine/processing/tests/job_test_fixtures.h"
#include "desktop/meeting/engine/processing/transcript_prompts.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using test_llm::completion;
using test_llm::Route;

// Joins numbered words with single spaces, so words(3) gives "w0 w1 w2" and words(0) gives an
// empty string. The word count is therefore exactly the number asked for, which the length test
// below relies on.
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

// Each test gets a new instance of this fixture, so scripted replies, recorded requests, the job
// status and the captured log lines do not carry over from one test to the next.
class TranscriptCleanupTest : public ::testing::Test {
 protected:
  // The fixed 4321 comes back as latency_ms in the job status, where the first test looks for it.
  // The pass writes its progress into status_, which a test can lock and read once this returns.
  TranscriptCleanupResult clean(std::string_view transcript, bool with_key = true) {
    return run_transcript_cleanup(transcript, 4321, std::nullopt, status_, fake_.services(with_key));
  }
  // Takes the segments by value because the pass consumes them. A caller that hands in a named
  // vector keeps its own copy to work out the expected fallback text from.
  std::vector<MeetingTranscriptSegment> transliterate(std::vector<MeetingTranscriptSegment> segments) {
    return transliterate_segments(std::move(segments), std::nullopt, fake_.services());
  }
  static MeetingTranscriptSegment segment(std::string text) {
    return MeetingTranscriptSegment{"system", "speaker_1", "Speaker 1", 0, 1000, std::move(text)};
  }

  // Declared ahead of the provider, so the private settings are in place before it is built and
  // are destroyed after it.
  testing::PrivateMeetingSettings settings_;
  testing::FakeMeetingProvider fake_;
  support::Mutex<TranscriptionState> status_;
  support::log::testing::ScopedRecordingLogger logs_;
};

TEST_F(TranscriptCleanupTest, SendsThePromptAndTheTrimmedTranscript) {
  // The scripted reply differs from the input by one letter, so a pass that handed back the raw
  // text would fail the check on the cleaned text.
  fake_.provider.script(Route::cleanup, {completion("hello there friends")});
  const TranscriptCleanupResult result = clean("  hello there friend \n");
  ASSERT_EQ(result.status.status, "completed") << result.status.error.value_or("");
  EXPECT_EQ(result.cleaned, "hello there friends");
  EXPECT_EQ(result.status.provider, "deepseek");
  EXPECT_EQ(result.status.model, "deepseek-v4-pro");
  EXPECT_TRUE(result.status.latency_ms.has_value());

  const auto sent = fake_.requests_of(Route::cleanup);
  ASSERT_EQ(sent.size(), 1u);
  // The size is pinned as a number because the next check compares the request with the same
  // constant and would still pass after an accidental edit of the prompt.
  EXPECT_EQ(kCleanupSystemPrompt.size(), 1066u);
  EXPECT_EQ(sent[0].system_prompt, kCleanupSystemPrompt);
  // The blanks around the transcript are gone here: "  hello there friend \n" stands between the
  // markers as "hello there friend".
  EXPECT_EQ(sent[0].user_message,
            "The transcript below was captured by Tolvane's local meeting recorder.\nClean it according to the system "
            "rules.\n\nRaw transcript:\n<<<TRANSCRIPT\nhello there friend\nTRANSCRIPT>>>");
  EXPECT_EQ(sent[0].model, "deepseek-v4-pro");

  // Before the call the job status says the clean-up runs, with the raw text.
  auto job = status_.lock();
  // The pass has already returned and the job still reads as cleaning, so the outcome has to be
  // taken from the returned result and not from this status.
  EXPECT_EQ(job->status, "cleaning");
  EXPECT_EQ(job->latency_ms, 4321u);
  EXPECT_EQ(job->transcript_text, "  hello there friend \n");
  EXPECT_EQ(job->cleanup, (CleanupState{"running", "deepseek", "deepseek-v4-pro", std::nullopt, std::nullopt}));
}

TEST_F(TranscriptCleanupTest, RepliesOfHalfToTwiceTheWordsAreKept) {
  struct Case {
    std::size_t reply_words;
    bool accepted;
  };
  // With 100 raw words the limits are 50 and 200, and both are still accepted. 49 and 201 are the
  // nearest counts outside them.
  const Case cases[] = {{49, false}, {50, true}, {200, true}, {201, false}};
  const std::string raw = words(100);
  for (const Case& c : cases) {
    fake_.provider.script(Route::cleanup, {completion(words(c.reply_words))});
    const TranscriptCleanupResult result = clean(raw);
    if (c.accepted) {
      EXPECT_EQ(result.status.status, "completed") << c.reply_words;
      EXPECT_EQ(result.cleaned, words(c.reply_words));
    } else {
      EXPECT_EQ(result.status.status, "failed") << c.reply_words;
      EXPECT_EQ(result.status.error, "meeting cleanup changed transcript length too much (100 \u2192 " +
                                         std::to_string(c.reply_words) + " words); rejecting as over-correction");
      EXPECT_EQ(result.cleaned, std::nullopt);
      // A rejected reply still names the provider, unlike a run without a key, because the call
      // was made.
      EXPECT_EQ(result.status.provider, "deepseek");
    }
  }
}

TEST_F(TranscriptCleanupTest, FencesLabelsAndTrailingBlanksAreRemoved) {
  struct Case {
    std::string reply;
    std::string cleaned;
  };
  // The first case loses its fence, then its label, then the blanks and carriage return at the
  // line ends. Only one label goes, so "Transcript: Output: ..." keeps "Output:". The last case
  // shows that a label written all in lower case is taken for speech and stays.
  const Case cases[] = {
      {"```text\nCleaned transcript: Hello there,   \r\nmy friend.  \n```", "Hello there,\nmy friend."},
      {"Cleaned Transcript:\nhello there my friend", "hello there my friend"},
      {"Transcript: Output: hello there my friend", "Output: hello there my friend"},
      {"Output:   hello there my friend\n\n", "hello there my friend"},
      {"cleaned transcript: hello there", "cleaned transcript: hello there"},
  };
  for (const Case& c : cases) {
    fake_.provider.script(Route::cleanup, {completion(c.reply)});
    // Four raw words allow replies of two to eight words, so the length check does not interfere
    // with any of these cases.
    const TranscriptCleanupResult result = clean("hello there my friend");
    EXPECT_EQ(result.cleaned, c.cleaned) << c.reply;
  }
  // Nothing is left once the fence and the label are gone, and that gets its own error instead of
  // the one about a changed length.
  fake_.provider.script(Route::cleanup, {completion("```\nTranscript:\n```")});
  EXPECT_EQ(clean("hello there").status.error, "meeting cleanup returned an empty transcript");
}

TEST_F(TranscriptCleanupTest, AMissingKeyOrAnEmptyTranscriptNeverReachesTheProvider) {
  const TranscriptCleanupResult missing = clean("hello there", false);
  EXPECT_EQ(missing.status.status, "skipped_missing_key");
  // Only the ending of the variable's name is looked for, so the test does not depend on which
  // provider's key the message names.
  EXPECT_NE(missing.status.error.value_or("").find("_API_KEY"), std::string::npos);
  EXPECT_EQ(missing.status.provider, std::nullopt);
  EXPECT_EQ(missing.status.model, std::nullopt);
  EXPECT_EQ(missing.status.latency_ms, std::nullopt);

  // A key is present this time, so provider and model are filled in and the latency is 0, where
  // the run without a key leaves all three unset.
  const TranscriptCleanupResult empty = clean(" \n\t ");
  EXPECT_EQ(empty.status,
            (CleanupState{"failed", "deepseek", "deepseek-v4-pro", 0, "empty transcript; meeting cleanup not run"}));
  EXPECT_EQ(empty.cleaned, std::nullopt);
  // The provider is shared by both calls above, so this one count covers them both.
  EXPECT_EQ(fake_.provider.request_count(), 0u);
}

TEST_F(TranscriptCleanupTest, TransliterationUsesTheReplyWhenHalfTheLinesCameBack) {
  std::vector<MeetingTranscriptSegment> segments;
  // Nine is odd on purpose: half of it is 4.5, so four lines fall short and five are enough. The
  // number after the word makes each segment's expected text different.
  for (int i = 0; i < 9; ++i) segments.push_back(segment("\u0928\u092e\u0938\u094d\u0924\u0947 " + std::to_string(i)));
  struct Case {
    const char* name;
    std::string reply;
    bool used;
  };
  const Case cases[] = {
      {"four of nine", "1. one\n2. two\n3. three\n4. four", false},
      {"five of nine", "1. one\n2. two\n3. three\n4. four\n5. five", true},
  };
  for (const Case& c : cases) {
    fake_.provider.script(Route::transliteration, {completion(c.reply)});
    const auto out = transliterate(segments);
    ASSERT_EQ(out.size(), 9u) << c.name;
    for (std::size_t i = 0; i < 9; ++i) {
      // The index test comes first and keeps the five-element list from being read past its end.
      // In the accepted case segments 5 to 8 have no line in the reply and fall back one by one;
      // in the refused case all nine do, even the four that had a line.
      const std::string expected = c.used && i < 5 ? std::vector<std::string>{"one", "two", "three", "four", "five"}[i]
                                                   : core::romanize_devanagari(segments[i].text);
      EXPECT_EQ(out[i].text, expected) << c.name << " segment " << i;
      EXPECT_FALSE(core::contains_devanagari(out[i].text)) << c.name;
    }
  }
  // The sink holds the lines of both rounds, and the message about four of nine lines must be
  // there once.
  std::size_t reported = 0;
  for (const std::string& line : logs_.sink().lines()) {
    if (line.find("transliteration returned 4 of 9 lines") != std::string::npos) ++reported;
  }
  EXPECT_EQ(reported, 1u);
}

TEST_F(TranscriptCleanupTest, OnlyPositiveNumbersNameALine) {
  const std::vector<MeetingTranscriptSegment> segments = {segment("\u090f\u0915"), segment("\u0926\u094b"),
                                                          segment("\u0924\u0940\u0928")};
  // Of these lines only "+3", "1" and "1" count. Zero, a negative number and a letter name no
  // line, 9 lies beyond the three segments, and the second "1." replaces the first, so "ek" wins
  // over "first". Two of three segments are named, which is enough for the reply to be used.
  fake_.provider.script(Route::transliteration,
                        {completion("0. zero\n-1. minus one\nx. letter\n+3. teen\n1. first\n1. ek\n9. nine")});
  const auto out = transliterate(segments);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "ek");
  // No reply line names number 2, so this segment alone goes to the romanizer.
  EXPECT_EQ(out[1].text, core::romanize_devanagari("\u0926\u094b"));
  EXPECT_EQ(out[2].text, "teen");
}

TEST_F(TranscriptCleanupTest, EachSegmentIsSentAsOneNumberedLine) {
  fake_.provider.script(Route::transliteration, {completion("1. pehla doosra\n2. teesra")});
  // A line break inside a segment would split its numbered line in two and upset the match between
  // numbers and segments. The inner line feed is therefore sent as a space, and the outer blanks
  // and the carriage return are dropped.
  const auto out = transliterate({segment("\u092a\u0939\u0932\u093e\n\u0926\u0942\u0938\u0930\u093e\r"),
                                  segment("  \u0924\u0940\u0938\u0930\u093e  ")});
  const auto sent = fake_.requests_of(Route::transliteration);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kTransliterationSystemPrompt.size(), 615u);
  EXPECT_EQ(sent[0].system_prompt, kTransliterationSystemPrompt);
  EXPECT_EQ(sent[0].user_message,
            "1. \u092a\u0939\u0932\u093e \u0926\u0942\u0938\u0930\u093e\n2. \u0924\u0940\u0938\u0930\u093e");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "pehla doosra");
  EXPECT_EQ(out[1].text, "teesra");
}

TEST_F(TranscriptCleanupTest, WithoutAKeyEverySegmentIsRomanized) {
  // Calls the pass directly because the fixture's helper has no switch for the key.
  const auto out = transliterate_segments({segment("\u0939\u093e\u0901 \u091c\u0940"), segment("okay")}, std::nullopt,
                                          fake_.services(false));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, core::romanize_devanagari("\u0939\u093e\u0901 \u091c\u0940"));
  // Text without Devanagari comes through the fallback unchanged.
  EXPECT_EQ(out[1].text, "okay");
  EXPECT_EQ(fake_.provider.request_count(), 0u);
}

}  // namespace
}  // namespace hesk::meeting
