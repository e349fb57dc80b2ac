// The meeting chat command's body: the transcript it asks over, where usage goes, and the task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/meeting/engine/commands/meeting_chat_command.h"
#include "desktop/meeting/intelligence/tests/chat_fixture.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/telemetry_artifact.h"

namespace hesk::meeting {
namespace {

// gtest builds a new fixture for each test, so the engine's state and a shut-down pool never carry
// over to the next one. Inside a test the cases share them, and each loop has to undo what its
// earlier cases left behind.
class MeetingChatCommand : public testing::ChatFixture {
 protected:
  // Sets the request id itself, so the cases leave that argument empty, then runs the command
  // against this fixture's engine and pool.
  support::Result<MeetingChatResult> ask(MeetingChatCommandArgs args) {
    args.request_id = "q-1";
    return meeting_engine_chat(engine, chat(), pool, std::move(args));
  }
  // Gives 0 both for a telemetry file without usage rows and for one that cannot be loaded, so a 0
  // alone does not prove that the file is there.
  std::size_t usage_of(std::string_view id) const {
    auto artifact = load_telemetry_artifact(meeting(id));
    return artifact ? artifact->provider_usage.size() : 0;
  }

  MeetingEngineState engine;
  support::BlockingPool pool;
};

// Only the cleaned text is set on the engine, so a fallback has to report "cleaned". The blanks
// around both texts must be gone from the prompt.
TEST_F(MeetingChatCommand, ThePagesTranscriptWinsOverTheEngines) {
  engine.transcription->lock()->cleaned_text = "  engine words  ";
  struct Case {
    const char* name;
    std::optional<std::string> override_text;
    std::string source;
    std::string transcript_line;
  };
  const std::vector<Case> cases = {
      {"the page's transcript", " page words ", "live", "page words"},
      {"a blank one falls back to the engine's", " \n", "cleaned", "engine words"},
      {"none at all", std::nullopt, "cleaned", "engine words"},
  };
  for (const Case& c : cases) {
    // Drops the previous case's request, so only_request() below looks at this case's question.
    provider.reset();
    auto result = ask({"", "what?", std::nullopt, c.override_text, std::nullopt, std::nullopt});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->transcript_source, c.source) << c.name;
    EXPECT_NE(only_request().user_message.find("<<<TRANSCRIPT\n" + c.transcript_line + "\nTRANSCRIPT>>>"),
              std::string::npos)
        << c.name;
  }
}

// Without the page's transcript, a question about the meeting that records is asked over its own
// live lines only: the job status may hold another meeting's words, processed meanwhile.
TEST_F(MeetingChatCommand, TheRecordingMeetingIsAskedAboutOverItsOwnLiveLinesOnly) {
  // The words that must not leak into a question about m-2. Only the last case, which asks about
  // m-9 while m-2 records, may get them.
  engine.transcription->lock()->cleaned_text = "words of the meeting processed meanwhile";
  *engine.session.lock() = ActiveMeetingSession{"m-2", meeting("m-2"), {}, {}, 1};
  // The start of 3000 ms is what the prompt shows as 00:03, followed by the speaker's name.
  const MeetingLiveTranscriptChunk own{0, "mic", "mic", "You", 3000, "our own first line", true};
  const MeetingLiveTranscriptChunk earlier{0, "mic", "mic", "You", 5000, "the earlier meeting", true};
  struct Case {
    const char* name;
    std::string asked_about;
    std::optional<std::string> live_session;
    std::vector<MeetingLiveTranscriptChunk> chunks;
    std::optional<std::string> transcript_line;  // none: not ready, nothing asked
    std::string source;
  };
  const std::vector<Case> cases = {
      {"its live lines", "m-2", "m-2", {own}, "[00:03 You] our own first line", "live"},
      {"no live line yet", "m-2", "m-2", {}, std::nullopt, ""},
      {"an earlier meeting's lines still held", "m-2", "m-1", {earlier}, std::nullopt, ""},
      {"a meeting that does not record", "m-9", "m-2", {own}, "words of the meeting processed meanwhile", "cleaned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.reset();
    {
      // The guard ends with this scope, before ask() runs, because the command reads the same live
      // state.
      auto live = engine.live->lock();
      live->session_id = c.live_session;
      live->chunks = c.chunks;
    }
    // The page's transcript is a single blank, which counts as none, so the choice is left to the
    // live lines and the engine.
    auto result = ask({"", "What was said so far?", std::nullopt, " ", std::nullopt, c.asked_about});
    if (!c.transcript_line) {
      EXPECT_EQ(result,
                support::Result<MeetingChatResult>(std::unexpected(std::string("meeting transcript is not ready"))));
      // The refusal comes before the model is called, even though the engine holds another
      // meeting's words.
      EXPECT_EQ(provider.request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->transcript_source, c.source);
    EXPECT_NE(only_request().user_message.find("<<<TRANSCRIPT\n" + *c.transcript_line + "\nTRANSCRIPT>>>"),
              std::string::npos)
        << only_request().user_message;
  }
}

// The question is blank as well, yet the missing transcript is the error reported.
TEST_F(MeetingChatCommand, WithoutAnyTranscriptNothingIsAsked) {
  auto result = ask({"", "   ", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(result,
            support::Result<MeetingChatResult>(std::unexpected(std::string("meeting transcript is not ready"))));
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(MeetingChatCommand, UsageGoesOnlyToAMeetingFolderWithATelemetryFile) {
  // A file of any kind makes the folder exist; only "with-file" is also given telemetry, so the
  // two folders differ in that alone.
  write("with-file", "notes.md", "x");
  start_meeting_telemetry(meeting("with-file"), "with-file", 1704067200000, 1704067200000, std::nullopt);
  write("no-file", "notes.md", "x");
  struct Case {
    const char* name;
    std::optional<std::string> meeting_id;
    // A running total over the cases, which share one telemetry file: the case that adds a row has
    // to stay last, or the zeros before it would no longer hold.
    std::size_t rows_with_file;
  };
  const std::vector<Case> cases = {
      {"no id", std::nullopt, 0},
      {"an id that is not usable", "../with-file", 0},
      {"a folder without a telemetry file", "no-file", 0},
      {"a folder with one", "with-file", 1},
  };
  for (const Case& c : cases) {
    auto result = ask({"", "what?", std::nullopt, "words", std::nullopt, c.meeting_id});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(usage_of("with-file"), c.rows_with_file) << c.name;
    // Asking about a meeting must not create the telemetry file either.
    EXPECT_FALSE(std::filesystem::exists(meeting("no-file") / kTelemetryFileName)) << c.name;
  }
}

TEST_F(MeetingChatCommand, ATaskThatCannotRunFailsWithItsText) {
  // With the pool shut down first, the task is cancelled instead of run. The transcript is
  // supplied, so the only thing left to fail is the task, and the pool's text follows the
  // command's own prefix.
  pool.shutdown();
  auto result = ask({"", "what?", std::nullopt, "words", std::nullopt, std::nullopt});
  EXPECT_EQ(result, support::Result<MeetingChatResult>(std::unexpected(
                        std::string("meeting chat task failed: task cancelled: the pool is shut down"))));
}

}  // namespace
}  // namespace hesk::meeting
