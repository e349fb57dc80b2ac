// The chat about one meeting against the fake provider: its prompt byte for byte, its refusals in
// order, the streamed answer and its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/meeting/intelligence/tests/chat_fixture.h"

namespace hesk::meeting {
namespace {

using test_llm::Route;

// The whole system prompt is spelled out here, so that any change of wording shows up as a failed
// comparison. Adjacent literals with no comma between them form one line of the prompt, as in "no
// explicit decisions are " and "captured."; a comma added there would split that line in two.
const std::string kExpectedChatPrompt = testing::joined_lines({
    "You are Tolvane's meeting Q&A engine.",
    "",
    "Answer using only the supplied transcript. Use meeting intelligence as a hint, not as authority.",
    "If the answer is not present, say that the transcript does not contain it.",
    "Do not infer owners, decisions, dates, or commitments beyond the transcript.",
    "When asked about decisions, use only the provided decisions list; if it is empty, say no explicit decisions are "
    "captured.",
    "When asked about risks or unresolved questions, do not label an accepted next step as a risk unless the "
    "transcript says it is uncertain, blocked, infeasible, or untested.",
    "When writing briefs, keep proposals and leanings out of the Decisions section unless the provided decisions list "
    "contains them.",
    "Be concise and cite timestamp/speaker labels when useful.",
});

class MeetingChatTest : public testing::ChatFixture {
 protected:
  // Runs one question through run_meeting_chat with the services from chat(). The request id is
  // overwritten with "q-1", so callers may leave it blank. Without a usage folder the run records
  // no usage row, which is why the folder defaults to nullopt.
  support::Result<MeetingChatResult> ask(MeetingChatQuestion question, SourcedTranscript transcript,
                                         std::optional<std::filesystem::path> usage_folder = std::nullopt) {
    question.request_id = "q-1";
    return run_meeting_chat(chat(), question, transcript, std::move(usage_folder));
  }
};

// Pins the message layout byte for byte. A missing summary and a blank one give the same text: the
// SUMMARY block stays and holds a fixed sentence. Missing or blank notes remove the NOTES block
// together with its heading.
TEST_F(MeetingChatTest, UserMessageHoldsSummaryNotesAndTranscript) {
  const SourcedTranscript short_transcript{"final", "[00:01 You] We ship on Friday."};
  struct Case {
    const char* name;
    std::optional<std::string> summary;
    std::optional<std::string> notes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no summary, no notes", std::nullopt, std::nullopt,
       testing::joined_lines({"Transcript source: final", "", "Meeting intelligence:", "<<<SUMMARY",
                              "No generated summary is available yet.", "SUMMARY>>>", "",
                              "Transcript:", "<<<TRANSCRIPT", "[00:01 You] We ship on Friday.", "TRANSCRIPT>>>", "",
                              "Question:", "When do we ship?"})},
      {"a blank summary and blank notes", " \n ", "\t",
       testing::joined_lines({"Transcript source: final", "", "Meeting intelligence:", "<<<SUMMARY",
                              "No generated summary is available yet.", "SUMMARY>>>", "",
                              "Transcript:", "<<<TRANSCRIPT", "[00:01 You] We ship on Friday.", "TRANSCRIPT>>>", "",
                              "Question:", "When do we ship?"})},
      {"summary and notes, trimmed", "  Shipping was agreed.  ", "\n ask Bo \n",
       testing::joined_lines({"Transcript source: final", "", "Meeting intelligence:", "<<<SUMMARY",
                              "Shipping was agreed.", "SUMMARY>>>", "",
                              "User's personal notes (treat as high-priority context):", "<<<NOTES", "ask Bo",
                              "NOTES>>>", "", "Transcript:", "<<<TRANSCRIPT", "[00:01 You] We ship on Friday.",
                              "TRANSCRIPT>>>", "", "Question:", "When do we ship?"})},
  };
  for (const Case& c : cases) {
    // Each case must start from an empty request list, because only_request() below is meant to
    // read the request of this case.
    provider.reset();
    // The question goes in with spaces around it, and the expected text ends in "When do we ship?"
    // without them, so trimming of the question is covered by all three cases.
    auto result = ask({"", "  When do we ship? ", c.summary, c.notes}, short_transcript);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const test_llm::LlmRequest request = only_request();
    EXPECT_EQ(request.user_message, c.expected) << c.name;
    EXPECT_EQ(request.system_prompt, kExpectedChatPrompt) << c.name;
    EXPECT_TRUE(request.stream) << c.name;
  }
}

TEST_F(MeetingChatTest, TheExcerptNoteComesOnlyWithAShorterExcerpt) {
  std::string long_transcript;
  // The label runs from 10 to 59 and then wraps, which keeps each line at 30 characters. Sixty
  // lines make 1800 characters, and the closing line brings the transcript to 1834: well over a
  // budget of 300 and well under 48000.
  for (int i = 0; i < 60; ++i) long_transcript += "[00:" + std::to_string(10 + i % 50) + " You] filler words here\n";
  // This is the one line that shares the word "launch" with the question, and it comes last. An
  // excerpt that simply kept the start of the transcript would lose it.
  long_transcript += "[01:00 Bo] the launch moves to May";
  struct Case {
    const char* name;
    std::string budget;
    bool excerpted;
  };
  const std::vector<Case> cases = {{"over the budget", "300", true}, {"within the budget", "48000", false}};
  for (const Case& c : cases) {
    provider.reset();
    // A hermetic environment holds no key, so the deployment key has to be set again next to the
    // budget. Without it the question would be refused before a request is sent.
    with_env(support::Env::hermetic()
                 .set(std::string(kDeploymentKeyVariable), std::string(testing::kDeploymentKey))
                 .set("TOLVANE_MEETING_CHAT_TRANSCRIPT_CHAR_BUDGET", c.budget));
    auto result = ask({"", "When is the launch?", std::nullopt, std::nullopt}, {"live", long_transcript});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const std::string message = only_request().user_message;
    // The expected note runs from the "Transcript:" heading to the opening marker, so finding it
    // proves its position as well as its wording. The next check looks for the heading directly
    // followed by the marker, which is the form without a note; exactly one of the two must be
    // present.
    const std::string note =
        "Transcript:\n(The transcript below is EXCERPTED to the most relevant moments for this question; `[…]` marks "
        "omitted spans. Rely on the summary for overall context and say so if the excerpt is insufficient.)\n"
        "<<<TRANSCRIPT\n";
    EXPECT_EQ(message.find(note) != std::string::npos, c.excerpted) << c.name << "\n" << message;
    EXPECT_EQ(message.find("Transcript:\n<<<TRANSCRIPT\n") != std::string::npos, !c.excerpted) << c.name;
    EXPECT_NE(message.find("[01:00 Bo] the launch moves to May"), std::string::npos) << c.name;
    // In the excerpted case the omission mark stands on its own line right before the kept closing
    // line, showing that the filler just ahead of it was dropped. The full transcript has no such
    // mark.
    EXPECT_EQ(message.find("[…]\n[01:00 Bo]") != std::string::npos, c.excerpted) << c.name;
  }
}

TEST_F(MeetingChatTest, RefusalsComeBeforeAnyRequest) {
  const SourcedTranscript transcript{"raw", "some words"};
  // No key anywhere: the question is still checked first.
  with_env(support::Env::hermetic());
  // Both the question and the key are wrong here, and the error names the question. That fixes the
  // order of the two checks; the second call, with a real question, then reaches the key check.
  auto blank = ask({"", " \t\n", std::nullopt, std::nullopt}, transcript);
  EXPECT_EQ(blank, support::Result<MeetingChatResult>(std::unexpected(std::string("question is empty"))));
  auto no_key = ask({"", "what?", std::nullopt, std::nullopt}, transcript);
  EXPECT_EQ(no_key, support::Result<MeetingChatResult>(std::unexpected(std::string(kNoMeetingKeyError))));
  EXPECT_EQ(provider.request_count(), 0u);
  // Refused questions must not be logged as started either, so both checks have to stay ahead of
  // that log line.
  EXPECT_FALSE(logs.sink().contains(support::log::Level::Info, "[meeting_engine] meeting chat request started"));
}

TEST_F(MeetingChatTest, TheAnswerStreamsAsOrderedDeltasOfTheRequest) {
  // The markdown fence is split over the first and last pieces. The deltas are passed on as they
  // arrived, fence included, while the final answer has the fence removed, so the streamed text
  // and the stored answer differ on purpose.
  answer_with(Route::meeting_chat, {"```markdown\n", "We ship ", "on Friday.", "\n```"});
  auto result = ask({"", "When?", std::nullopt, std::nullopt}, {"cleaned", "We ship on Friday."});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(deltas(), (std::vector<std::string>{"```markdown\n", "We ship ", "on Friday.", "\n```"}));
  // Comparing the dumped text pins the field names and their order as well as the values. The
  // latency is copied from the result, so the comparison does not depend on a particular time.
  EXPECT_EQ(support::json::to_value(*result).dump(),
            R"({"status":"completed","provider":"deepseek","model":"deepseek-v4-pro","latency_ms":)" +
                std::to_string(result->latency_ms) +
                R"(,"transcript_source":"cleaned","answer":"We ship on Friday."})");
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[meeting_engine] meeting chat request completed"));
}

TEST_F(MeetingChatTest, FailuresAfterTheRequest) {
  struct Case {
    const char* name;
    test_http::Reply reply;
    std::string error;
    std::string warning;
  };
  // An empty error field selects the looser check below, which looks for the status 401 somewhere
  // in the message. A filled one is compared in full.
  const std::vector<Case> cases = {
      {"an answer that is only a fence",
       test_llm::stream_cut_at(test_llm::stream_wire({{"```", "\n```"}, test_llm::Usage{3, 2, 0, {}, {}}, true}), {}),
       "meeting chat returned an empty answer", "[meeting_engine] meeting chat returned an empty answer"},
      {"a refused request", test_llm::status_reply(401, "bad key"), "", "[meeting_engine] meeting chat request failed"},
  };
  for (const Case& c : cases) {
    // Events from the previous case would otherwise be counted among the deltas of this one.
    events->clear();
    provider.script(Route::meeting_chat, {c.reply});
    auto result = ask({"", "When?", std::nullopt, std::nullopt}, {"raw", "words"});
    ASSERT_FALSE(result) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error) << c.name;
      // A fence with nothing inside becomes empty once it is removed, so the call fails although
      // both pieces were already delivered. The failure does not take them back.
      EXPECT_EQ(deltas(), (std::vector<std::string>{"```", "\n```"})) << c.name << ": the pieces stay shown";
    } else {
      EXPECT_NE(result.error().find("401"), std::string::npos) << c.name << ": " << result.error();
    }
    EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, c.warning)) << c.name;
  }
}

TEST_F(MeetingChatTest, UsageIsRecordedOnlyForAGivenFolder) {
  // Rows are counted against this starting number, so the checks hold whatever rows exist
  // beforehand.
  const std::size_t before = usage_rows().size();
  ASSERT_TRUE(ask({"", "When?", std::nullopt, std::nullopt}, {"raw", "words"}));
  EXPECT_EQ(usage_rows().size(), before) << "no folder, no row";
  ASSERT_TRUE(ask({"", "When?", std::nullopt, std::nullopt}, {"raw", "words"}, folder));
  ASSERT_EQ(usage_rows().size(), before + 1);
  EXPECT_EQ(usage_rows().back().feature_stage, "meeting_chat");
}

}  // namespace
}  // namespace hesk::meeting
