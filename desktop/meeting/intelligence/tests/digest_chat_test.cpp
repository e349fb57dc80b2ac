// The chat across a digest's meetings: the budget split, the prompt byte for byte, the refusals
// in order and the streamed answer, against the fake provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/meeting/intelligence/digest_chat.h"
#include "desktop/meeting/intelligence/tests/chat_fixture.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {
namespace {

using test_llm::Route;

// Spelled out here instead of taken from the program, so that any changed byte of the prompt fails
// the test. Neighbouring literals without a comma between them form one line; a comma starts the
// next.
const std::string kExpectedDigestPrompt = testing::joined_lines({
    "You are Tolvane's cross-meeting Q&A engine.",
    "",
    "Answer the user's question using ONLY the supplied cross-meeting digest summary and the per-meeting transcript "
    "excerpts. Each excerpt is grouped under \"## <meeting title · date>\"; lines may carry [mm:ss] timestamps and "
    "\"[…]\" marks omitted spans.",
    "- Draw on multiple meetings when relevant, and compare or contrast them when the question asks.",
    "- Always attribute facts to their meeting (cite the meeting title/date, and the timestamp when useful).",
    "- If the answer is not present in the provided material, say so plainly. Do not infer owners, decisions, dates, "
    "or commitments beyond the material.",
    "- Be concise and well-structured.",
});

// The omission mark is three full stops here but the single character "…" in the system prompt.
// The comparison is byte for byte, so the two spellings must stay different.
constexpr std::string_view kExcerptsHeading =
    "Transcript excerpts (most relevant to the question; \"## meeting\" groups, [mm:ss] timestamps, [...] = omitted "
    "spans):";

// Each transcript first gets a floor, and what remains of the budget is shared out by how many of
// the question's words the transcript holds.
TEST(DigestBudgets, SplitTheBudgetByRelevance) {
  const std::string a_b_c = "we talked alpha and beta and gamma";
  const std::string only_a = "alpha only here";
  const std::string none = "nothing relevant";
  // 15,990 two-byte characters, then the word: inside the first 16,000 characters, not bytes.
  std::string late_in_chars;
  for (int i = 0; i < 15990; ++i) late_in_chars += "\xc3\xa9";
  late_in_chars += " alpha";
  // The filler takes up the 16,000 characters exactly, so the word begins just behind them and
  // adds nothing to the score.
  const std::string past_the_window = std::string(16000, 'x') + " alpha";
  struct Case {
    const char* name;
    std::vector<std::string> transcripts;
    std::uint64_t budget;
    std::vector<std::uint64_t> budgets;
  };
  // The numbers fit a floor of budget / (3 × count), but at least 800. For two transcripts that is
  // 10000 each, and the other 40000 split 3 to 1 gives 40000 and 20000. For three the floor is
  // 6666 and 40002 remain: 3/4 rounds down to 30001 and 1/4 to 10000, so one unit is not given
  // out. Eighty floors of 800 come to 64000, more than the budget, so nothing is left to share and
  // the total exceeds it.
  const std::vector<Case> cases = {
      {"one transcript takes the whole budget, unscored", {none}, 60000, {60000}},
      {"scores 3 and 1", {a_b_c, only_a}, 60000, {40000, 20000}},
      {"both scoring 0 share evenly", {none, none}, 60000, {30000, 30000}},
      {"eighty transcripts get the floor of 800 each", std::vector<std::string>(80, a_b_c), 60000,
       std::vector<std::uint64_t>(80, 800)},
      {"the word inside the first 16,000 characters counts", {late_in_chars, none}, 60000, {50000, 10000}},
      {"a word past the first 16,000 characters does not", {past_the_window, none}, 60000, {30000, 30000}},
      {"a pool too small for the floors", {a_b_c, only_a, none}, 1000, {800, 800, 800}},
      {"remainders go to nobody", {a_b_c, only_a, none}, 60000, {6666 + 30001, 6666 + 10000, 6666}},
      {"no transcripts", {}, 60000, {}},
  };
  for (const Case& c : cases) {
    // The question mixes case, punctuation and outer spaces on purpose; its words must still match
    // the lower-case transcripts.
    EXPECT_EQ(digest_transcript_budgets(c.transcripts, "  Alpha, beta or GAMMA? ", c.budget), c.budgets) << c.name;
  }
}

class DigestChatTest : public testing::ChatFixture {
 protected:
  // Runs one question on a pool of its own, which outlives the call because the result is returned
  // before the pool goes out of scope.
  support::Result<MeetingChatResult> ask(std::string question, std::vector<DigestMeetingRef> refs,
                                         std::optional<std::string> digest_summary = std::nullopt) {
    support::BlockingPool pool;
    return meeting_engine_digest_chat(chat(), pool, "q-1", std::move(question), std::move(refs),
                                      std::move(digest_summary));
  }
};

// Follows four meetings into one message: one with minutes and transcript, one with an unusable
// id, one with only minutes, and one whose minutes are broken but whose microphone transcript can
// be read. Broken minutes cost that meeting its summary, not the whole answer.
TEST_F(DigestChatTest, UserMessageListsEveryMeetingAndItsMaterial) {
  std::string long_summary;
  for (int i = 0; i < 1000; ++i) long_summary += "é.";  // 2000 characters
  // Exactly at the limit of 1800 characters, so it must appear whole and without the " …" mark.
  std::string exact_summary(1800, 's');
  write("m-a", "meeting.ai.json", testing::minutes_json("  " + long_summary + "  "));
  write("m-a", "meeting.transcript.txt", "[00:05 You] alpha plans\n");
  write("m-b", "meeting.ai.json", testing::minutes_json(exact_summary));
  write("m-c", "meeting.ai.json", "{ not json");
  write("m-c", "mic.transcript.txt", "[00:01 Bo] beta talk");
  // A blank title becomes "Untitled meeting", and an empty or blank date also drops the " · "
  // before it.
  const std::vector<DigestMeetingRef> refs = {
      {"m-a", " Planning ", "2026-03-02"}, {"bad/id", "Broken", ""}, {"m-b", "  ", ""}, {"m-c", "Review", " "}};
  auto result = ask("  What about alpha? ", refs, "  The quarter went well.  ");
  ASSERT_TRUE(result) << result.error();
  // The count is that of the meetings asked for, so "bad/id" is included, just as it is named in
  // the first line of the message, although it has no group below.
  EXPECT_EQ(result->transcript_source, "4 meetings");

  // 900 pairs of two characters are the 1800 that remain of the 2000. Each pair takes three bytes,
  // so a limit counted in bytes would cut elsewhere.
  std::string cut;
  for (int i = 0; i < 900; ++i) cut += "é.";
  const test_llm::LlmRequest request = only_request();
  EXPECT_EQ(request.system_prompt, kExpectedDigestPrompt);
  EXPECT_EQ(request.user_message, testing::joined_lines({
                                      "Selected meetings: Planning · 2026-03-02; Broken; Untitled meeting; Review",
                                      "",
                                      "Meeting intelligence:",
                                      "<<<INTEL",
                                      "Cross-meeting digest summary:",
                                      "The quarter went well.",
                                      "",
                                      "Per-meeting summaries:",
                                      "## Planning · 2026-03-02",
                                      cut + " …",
                                      "",
                                      "## Untitled meeting",
                                      exact_summary,
                                      "INTEL>>>",
                                      "",
                                      kExcerptsHeading,
                                      "<<<TRANSCRIPTS",
                                      "## Planning · 2026-03-02",
                                      "[00:05 You] alpha plans",
                                      "",
                                      "## Review",
                                      "[00:01 Bo] beta talk",
                                      "TRANSCRIPTS>>>",
                                      "",
                                      "Question:",
                                      "What about alpha?",
                                  }));
}

// A missing and a blank digest summary must give the same message, without the digest heading.
// With no transcript at all, the excerpt block holds a sentence pointing to the summaries.
TEST_F(DigestChatTest, WithoutSummariesOrTranscriptsTheBlocksSayNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> digest_summary;
  };
  write("m-s", "meeting.ai.json", testing::minutes_json("Short."));
  for (const Case& c : std::vector<Case>{{"no digest summary", std::nullopt}, {"a blank one", " \n"}}) {
    // only_request expects exactly one request, so those of the previous round have to be cleared
    // first.
    provider.reset();
    auto result = ask("why?", {{"m-s", "Sync", ""}}, c.digest_summary);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(
        only_request().user_message,
        testing::joined_lines({"Selected meetings: Sync", "", "Meeting intelligence:", "<<<INTEL",
                               "Per-meeting summaries:", "## Sync", "Short.", "INTEL>>>", "", kExcerptsHeading,
                               "<<<TRANSCRIPTS", "(No transcript excerpts available; rely on the summaries above.)",
                               "TRANSCRIPTS>>>", "", "Question:", "why?"}))
        << c.name;
  }
  // Only a transcript: the intelligence block is one empty line.
  provider.reset();
  write("m-t", "meeting.transcript.final.txt", "words");
  ASSERT_TRUE(ask("why?", {{"m-t", "T", ""}}));
  // The line feeds around the markers are part of the search, which proves that the block is
  // present and holds one empty line.
  EXPECT_NE(only_request().user_message.find("\n<<<INTEL\n\nINTEL>>>\n"), std::string::npos);
}

// Each row but the last also has a later fault, and its error shows which check comes first. The
// order is: no meetings, blank question, no usable meeting, missing key.
TEST_F(DigestChatTest, RefusalsComeInOrderBeforeAnyRequest) {
  write("m-ok", "meeting.transcript.txt", "words");
  write("m-empty", "notes.md", "nothing to chat about");
  // Without a key every row would end in the configuration error if it got that far, so the other
  // texts prove an earlier stop.
  with_env(support::Env::hermetic());  // no key
  struct Case {
    const char* name;
    std::string question;
    std::vector<DigestMeetingRef> refs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty refs before a blank question", "  ", {}, "No meetings selected for this chat."},
      {"a blank question", " \t", {{"m-ok", "", ""}}, "question is empty"},
      {"no usable meeting before the configuration",
       "why?",
       {{"../m-ok", "", ""}, {"m-empty", "", ""}, {"missing", "", ""}},
       "None of the selected meetings have a local transcript or summary to chat about on this device."},
      {"the configuration's text", "why?", {{"m-ok", "", ""}}, std::string(kNoMeetingKeyError)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.question, c.refs), support::Result<MeetingChatResult>(std::unexpected(c.error))) << c.name;
  }
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(DigestChatTest, TheAnswerStreamsAndRecordsNoUsage) {
  // A meeting that records usage for its own chat.
  write("m-1", "meeting.transcript.txt", "words");
  // Creates the telemetry record before the question, so that the empty usage list checked later
  // means nothing was added, not that there was nowhere to add it.
  start_meeting_telemetry(meeting("m-1"), "m-1", 1704067200000, 1704067200000, std::nullopt);
  ASSERT_TRUE(load_telemetry_artifact(meeting("m-1")));
  answer_with(Route::digest_chat, {"Both ", "meetings ", "agree."});
  // Two of the three meetings have no material. One usable meeting is enough for an answer, and
  // the source still says 3.
  auto result = ask("why?", {{"m-1", "One", ""}, {"no such", "Two", ""}, {"m-zzz", "Three", ""}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Both ", "meetings ", "agree."}));
  EXPECT_EQ(result->answer, "Both meetings agree.");
  EXPECT_EQ(result->transcript_source, "3 meetings");
  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->provider, "deepseek");
  EXPECT_TRUE(load_telemetry_artifact(meeting("m-1"))->provider_usage.empty())
      << "a digest question is no one meeting's";

  // Clears the first answer's pieces, so that deltas() below shows those of the second alone.
  events->clear();
  // The pieces join to an empty code fence, which counts as an empty answer. They have already
  // been streamed by the time the whole is judged, so the deltas are there although the call
  // fails.
  answer_with(Route::digest_chat, {"```", "\n```"});
  auto fenced = ask("why?", {{"m-1", "One", ""}});
  EXPECT_EQ(fenced,
            support::Result<MeetingChatResult>(std::unexpected(std::string("digest chat returned an empty answer"))));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"```", "\n```"}));

  // A refusal by the provider must come back as an error and also leave a warning in the log.
  provider.script(Route::digest_chat, {test_llm::status_reply(400, "bad request")});
  EXPECT_FALSE(ask("why?", {{"m-1", "One", ""}}));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[meeting_engine] digest chat request failed"));
}

// A pool that is already shut down cancels the task, and the pool's text follows the "digest chat
// task failed" prefix. The meeting is usable, so the error comes from the pool and not from an
// earlier check.
TEST_F(DigestChatTest, ATaskThatCannotRunFailsWithItsText) {
  write("m-ok", "meeting.transcript.txt", "words");
  support::BlockingPool stopped;
  stopped.shutdown();
  EXPECT_EQ(meeting_engine_digest_chat(chat(), stopped, "q-1", "why?", {{"m-ok", "", ""}}, std::nullopt),
            support::Result<MeetingChatResult>(
                std::unexpected(std::string("digest chat task failed: task cancelled: the pool is shut down"))));
  EXPECT_EQ(provider.request_count(), 0u);
}

}  // namespace
}  // namespace hesk::meeting
