// The minutes command's body over the fake provider: the refusal while a meeting is still being
// transcribed, the transcript and folder it picks, the engine transcript taken only for the
// meeting the engine holds, the focus context's limit, and the task's failure.
#include "desktop/meeting/engine/commands/meeting_intelligence_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "desktop/meeting/intelligence/tests/chat_fixture.h"
#include "desktop/meeting/model/intelligence_result.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using test_llm::completion;
using test_llm::Route;

// Spelled out here, so a change to the wording the command returns makes these tests fail.
constexpr std::string_view kNotReady = "meeting transcript is not ready";

// Each successful run makes a draft call and a verify call, each with its own route. The engine is
// no member here: the tests build one for each case, so no queued job, text or session is carried
// from one case to the next.
class MeetingIntelligenceCommand : public testing::ChatFixture {
 protected:
  // An empty JSON object for both calls is enough for a run to succeed. The tests look at the
  // transcript source, the prompt and the folder written to, not at the content of the minutes.
  void SetUp() override {
    ChatFixture::SetUp();
    provider.answer(Route::minutes, completion("{}"));
    provider.answer(Route::minutes_verify, completion("{}"));
  }
  support::Result<MeetingIntelligenceResult> generate(MeetingEngineState& engine, GenerateIntelligenceArgs args) {
    return meeting_engine_generate_intelligence(engine, MeetingIntelligenceServices{services, folders}, pool,
                                                std::move(args));
  }
  // The draft's user message of the one run the provider saw.
  std::string draft_message() {
    // The verify call is recorded as well, so the draft is found by its route and not by its
    // position.
    for (const test_llm::LlmRequest& request : provider.requests()) {
      if (request.route == Route::minutes) return request.user_message;
    }
    // ADD_FAILURE marks the test as failed but lets the function go on to return a value, which
    // the fatal FAIL() cannot do in a function that is not void.
    ADD_FAILURE() << "no draft request";
    return {};
  }
  // Gives the engine a final text and the path that ties it to a meeting's folder. Without a path
  // the job status names no folder, and the capture session decides whose text it is.
  static void engine_text(MeetingEngineState& engine, std::string final_text, std::optional<fs::path> text_path) {
    auto status = engine.transcription->lock();
    status->final_text = std::move(final_text);
    status->transcript_text_path = std::move(text_path);
  }
  // Makes `id` the meeting being recorded, with its folder as the session's folder.
  void record_session(MeetingEngineState& engine, std::string_view id) {
    *engine.session.lock() = ActiveMeetingSession{std::string(id), meeting(id), meeting(id) / "mic.wav",
                                                  meeting(id) / "system.wav", 1704067200000};
  }
  // The minutes file is the trace a run leaves, so its presence shows which folder the command
  // chose.
  bool has_minutes(std::string_view id) const { return fs::exists(meeting(id) / kMeetingIntelligenceFileName); }

  support::BlockingPool pool;
};

// A stored transcript is there and the context of 5000 characters is over the limit, so getting
// this refusal shows that the queue is checked before the transcript is used and before the
// context is measured.
TEST_F(MeetingIntelligenceCommand, AMeetingStillBeingTranscribedIsRefusedFirst) {
  write("m-1", "meeting.transcript.txt", "stored words");
  struct Case {
    const char* name;
    std::function<void(MeetingJobQueueState&)> queue;
    // The waiting case passes " m-1 " while the queue holds "m-1", so the id has to be trimmed
    // before it is compared.
    std::string meeting_id;
  };
  const std::vector<Case> cases = {
      {"its job runs", [](MeetingJobQueueState& q) { q.running = "m-1"; }, "m-1"},
      {"its job waits",
       [](MeetingJobQueueState& q) {
         // A job without a request is enough here, since the refusal depends on the meeting id
         // alone.
         q.jobs.push_back(TranscriptionJob{"m-1", nullptr, 0, 0});
       },
       " m-1 "},
  };
  for (const Case& c : cases) {
    MeetingEngineState engine;
    c.queue(*engine.job_queue->state.lock());
    auto result = generate(engine, {c.meeting_id, std::string(5000, 'x')});
    EXPECT_EQ(result, support::Result<MeetingIntelligenceResult>(std::unexpected(std::string(
                          "This meeting is still being processed; the summary will be available once transcription "
                          "finishes."))))
        << c.name;
  }
  // Counted over both cases together, as the provider is not reset between them.
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_FALSE(has_minutes("m-1"));
}

TEST_F(MeetingIntelligenceCommand, TheTranscriptAndFolderFollowTheNamedMeeting) {
  struct Case {
    const char* name;
    std::optional<std::string> meeting_id;
    std::string stored;                          // m-1's transcript file; empty: none
    // Decides what engine_text() is given below: a folder name becomes that meeting's transcript
    // path, none leaves the status without a path.
    std::optional<std::string> engine_text_dir;  // the folder the engine's transcript paths name
    std::optional<std::string> session;          // the meeting being recorded
    // A transcript read from the meeting's folder is reported as "cached-final", the engine's
    // final text as "final".
    std::string source;
    std::string text;
    std::string written_to;
  };
  const std::vector<Case> cases = {
      {"the stored transcript wins", "m-1", "  stored words \n", "m-1", std::nullopt, "cached-final", "stored words",
       "m-1"},
      {"a blank one gives way to the engine's for the same meeting", "m-1", " \n ", "m-1", std::nullopt, "final",
       "engine words", "m-1"},
      {"none stored, the session is the meeting", " m-1 ", "", std::nullopt, "m-1", "final", "engine words", "m-1"},
      {"no id: the engine's transcript in its own folder", std::nullopt, "", "m-2", std::nullopt, "final",
       "engine words", "m-2"},
  };
  for (const Case& c : cases) {
    // Without the reset draft_message() would return the first case's draft every time. The
    // answers are given again after it.
    provider.reset();
    provider.answer(Route::minutes, completion("{}"));
    provider.answer(Route::minutes_verify, completion("{}"));
    // Minutes written by an earlier case would satisfy has_minutes() below, so all meeting folders
    // are removed and rebuilt. The notes files only make the folders exist; they are no
    // transcript.
    fs::remove_all(meetings_dir(*folders));
    write("m-1", "notes.md", "x");
    write("m-2", "notes.md", "x");
    if (!c.stored.empty()) write("m-1", "meeting.transcript.txt", c.stored);
    MeetingEngineState engine;
    engine_text(
        engine, "  engine words  ",
        c.engine_text_dir ? std::optional(meeting(*c.engine_text_dir) / "meeting.transcript.txt") : std::nullopt);
    if (c.session) record_session(engine, *c.session);

    auto result = generate(engine, {c.meeting_id, std::nullopt});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->transcript_source, c.source) << c.name;
    // Compared as a whole, so this also proves that the text was trimmed and that no context block
    // follows when no context is given.
    EXPECT_EQ(draft_message(),
              "Transcript source: " + c.source + "\n\nTranscript:\n<<<TRANSCRIPT\n" + c.text + "\nTRANSCRIPT>>>")
        << c.name;
    // Exactly one folder may receive the minutes: in the last case m-2 must have them and m-1 must
    // not.
    for (std::string_view id : {"m-1", "m-2"}) EXPECT_EQ(has_minutes(id), id == c.written_to) << c.name << " " << id;
  }
}

// m-4 has a folder but no stored transcript, so each case could only succeed by borrowing the
// engine's text. A path in the job status outweighs the session: with the text in m-2, recording
// m-4 does not make it m-4's. The id "../m-2" is refused although the engine really holds m-2.
TEST_F(MeetingIntelligenceCommand, TheEngineTranscriptIsNeverStoredAsAnotherMeetingsMinutes) {
  struct Case {
    const char* name;
    std::optional<std::string> meeting_id;
    std::optional<std::string> engine_text_dir;
    std::optional<std::string> session;
  };
  const std::vector<Case> cases = {
      {"the engine holds another meeting", "m-4", "m-2", std::nullopt},
      {"the session is the meeting, but the engine's transcript is another's", "m-4", "m-2", "m-4"},
      {"the engine holds nothing it can name", "m-4", std::nullopt, std::nullopt},
      {"an id that names no folder", "../m-2", "m-2", "m-2"},
  };
  write("m-2", "notes.md", "x");
  write("m-4", "notes.md", "x");
  for (const Case& c : cases) {
    MeetingEngineState engine;
    engine_text(
        engine, "engine words",
        c.engine_text_dir ? std::optional(meeting(*c.engine_text_dir) / "meeting.transcript.txt") : std::nullopt);
    if (c.session) record_session(engine, *c.session);
    auto result = generate(engine, {c.meeting_id, std::nullopt});
    EXPECT_EQ(result, support::Result<MeetingIntelligenceResult>(std::unexpected(std::string(kNotReady)))) << c.name;
  }
  // Checked after the loop, so one stray request or minutes file from any of the cases is enough
  // to fail.
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_FALSE(has_minutes("m-2"));
  EXPECT_FALSE(has_minutes("m-4"));
}

// A fresh engine has no text and no session, and no id is given, so there is neither a stored
// transcript nor an engine one to fall back on.
TEST_F(MeetingIntelligenceCommand, WithoutAnyTranscriptNothingIsAsked) {
  MeetingEngineState engine;
  EXPECT_EQ(generate(engine, {std::nullopt, std::nullopt}),
            support::Result<MeetingIntelligenceResult>(std::unexpected(std::string(kNotReady))));
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(MeetingIntelligenceCommand, TheFocusContextIsTrimmedAndLimitedInCharacters) {
  write("m-1", "meeting.transcript.txt", "stored words");
  std::string at_limit;
  // The result is 4000 characters but 8000 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 4000; ++i) at_limit += "\u00e9";  // two bytes, one character
  // The block follows the transcript at the very end of the message, which is why the check below
  // uses ends_with.
  const std::string block_head = "\n\nUser-provided reanalysis context (focus only, not evidence):\n<<<CONTEXT\n";
  struct Case {
    const char* name;
    std::optional<std::string> context;
    std::optional<std::string> used;  // none: refused when `refused`, else no block
    bool refused;
  };
  // The first case is 4002 characters long with its blanks and still passes, so trimming comes
  // before counting. One more character, 4001 after trimming, is refused.
  const std::vector<Case> cases = {
      {"4000 two-byte characters", " " + at_limit + "\n", at_limit, false},
      {"4001 of them", at_limit + "\u00e9", std::nullopt, true},
      {"blanks only", " \n\t ", std::nullopt, false},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    provider.reset();
    provider.answer(Route::minutes, completion("{}"));
    provider.answer(Route::minutes_verify, completion("{}"));
    MeetingEngineState engine;
    auto result = generate(engine, {"m-1", c.context});
    if (c.refused) {
      EXPECT_EQ(result, support::Result<MeetingIntelligenceResult>(
                            std::unexpected(std::string("Reanalysis context must be at most 4000 characters."))))
          << c.name;
      // An overlong context is refused before the model is called, although the transcript is
      // there.
      EXPECT_EQ(provider.request_count(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->analysis_context, c.used) << c.name;
    const std::string message = draft_message();
    // Without a context the message has to end with the transcript's closing mark, so even an
    // empty context block would fail here.
    EXPECT_EQ(message.ends_with(c.used ? block_head + *c.used + "\nCONTEXT>>>" : "\nTRANSCRIPT>>>"), true) << c.name;
  }
}

TEST_F(MeetingIntelligenceCommand, ATaskThatCannotRunFailsWithItsText) {
  // The stored transcript lets the command get as far as the pool, so the error can only come from
  // the task.
  write("m-1", "meeting.transcript.txt", "stored words");
  pool.shutdown();
  MeetingEngineState engine;
  EXPECT_EQ(generate(engine, {"m-1", std::nullopt}),
            support::Result<MeetingIntelligenceResult>(std::unexpected(
                std::string("meeting intelligence task failed: task cancelled: the pool is shut down"))));
}

TEST_F(MeetingIntelligenceCommand, TheGenerationsErrorPassesUnchanged) {
  write("m-1", "meeting.transcript.txt", "stored words");
  // Only the draft is answered after the reset: its reply holds no JSON object, so the run ends
  // there. The error carries no "meeting intelligence task failed" prefix, which is kept for a
  // task that could not answer.
  provider.reset();
  provider.answer(Route::minutes, completion("no object here"));
  MeetingEngineState engine;
  EXPECT_EQ(generate(engine, {"m-1", std::nullopt}), support::Result<MeetingIntelligenceResult>(std::unexpected(
                                                         std::string("meeting intelligence returned no JSON object"))));
}

TEST_F(MeetingIntelligenceCommand, AProviderRefusalIsLoggedWithTheKeyMaskedAndTheMinutesStay) {
  write("m-1", "meeting.transcript.txt", "stored words");
  const std::string minutes = testing::minutes_json("We ship on Friday.");
  // Earlier minutes, kept in `minutes` to be compared with the file after the failed run.
  write("m-1", std::string(kMeetingIntelligenceFileName), minutes);
  provider.reset();
  // The refusal's body repeats the key, so logging the provider's answer as it came would put the
  // key in the log.
  provider.script(Route::minutes, {test_llm::status_reply(401, R"({"error":{"message":"Incorrect API key provided: )" +
                                                                   std::string(testing::kDeploymentKey) + R"("}})")});
  MeetingEngineState engine;
  auto refused = generate(engine, {"m-1", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("authentication failed (401)"), std::string::npos) << refused.error();

  const std::string line = "[meeting_engine] meeting summary generation failed";
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, line), 1u);
  // The status has to be on the same log line as the message; a 401 on some other line does not
  // count.
  bool with_status = false;
  for (const std::string& logged : logs.sink().lines()) {
    if (logged.find(line) != std::string::npos && logged.find("401") != std::string::npos) with_status = true;
  }
  EXPECT_TRUE(with_status) << "the log says what the provider answered";
  expect_key_never_logged();
  // Read in binary, so the bytes are compared without any newline translation.
  std::ifstream stored(meeting("m-1") / std::string(kMeetingIntelligenceFileName), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), minutes) << "the minutes on disk stay";
}

}  // namespace
}  // namespace hesk::meeting
