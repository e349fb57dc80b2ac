// The minutes, digest and both chat commands through the real dispatcher, against the fake
// language-model provider: minutes and digests come back as their result objects (a digest also
// lands in the history), the streamed chat pieces reach the pages before the answer, and refusals
// come back as rejections.
#include "desktop/commands/meeting/meeting_intelligence_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "testing/fake_llm_server/fake_llm_server.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// Runs the installed command set on the fixture's shell with a scripted provider behind it. A test
// scripts the provider's replies, sends a command through call, then checks the answer, the events
// the pages got and the files left under the private folders. The engine state is shared with the
// commands, so a test can set up a running job directly.
class IntelligenceDispatch : public shell::testing::ShellStateTest {
 protected:
  IntelligenceDispatch() {
    // These settings live outside the fixture, so they are bound to this test's folders here and
    // reset again in the destructor; otherwise the next test would start with folders that belong
    // to this one.
    meeting::reset_meeting_settings_for_tests({folders, support::Env::hermetic(), nullptr});
    fx.states->manage(engine);
    // The provider's address comes from the environment, so pointing that variable at the fake
    // server is what brings the chat requests to provider, where request_count sees them.
    support::Env chat_env = support::Env::hermetic()
                                .set(std::string(meeting::kDeploymentKeyVariable), "dk-chat-test")
                                .set(std::string(meeting::kProviderBaseUrlVariable), provider.base_url());
    install(fx.app, CommandServices{folders, chat_env, std::make_shared<platform::FakeUriOpener>()});
  }
  // The shell belongs to the base class and outlives this class's members, so the handler is
  // dropped first; it must not be called once provider and engine are gone.
  ~IntelligenceDispatch() override {
    fx.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // Waits for the answer up to a real-time bound. If none comes, the failure is recorded under the
  // command's name and a rejected "no answer" is returned, so the test goes on without reading an
  // empty optional.
  CommandAnswer call(std::string_view name, Value payload) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }

  // Scripts one streamed reply that carries the pieces in order. It has to run before the command
  // that will ask for it.
  void stream_next(test_llm::Route route, std::vector<std::string> pieces) {
    provider.script(route,
                    {test_llm::stream_cut_at(
                        test_llm::stream_wire({std::move(pieces), test_llm::Usage{9, 3, 0, {}, {}}, true}), {})});
  }

  // The chat events the pages got once the main thread ran its posts, as "request: piece".
  std::vector<std::string> page_deltas() {
    // Events are posted to the main thread, which runs here only when told to; without this step
    // the pieces would still be waiting and the list would come out empty.
    fx.shell->fake_main_thread().run_pending();
    std::vector<std::string> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name != "meeting-chat-delta") continue;
      // A missing field turns into an empty string, so a malformed event shows up as a mismatch in
      // the comparison.
      out.push_back(std::string(event.payload["request_id"].as_string().value_or("")) + ": " +
                    std::string(event.payload["delta"].as_string().value_or("")));
    }
    return out;
  }

  // Held by the test and by the managed states alike, so both sides see the same job queue.
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();
  // As a member it exists before the constructor body runs, which needs its base URL for the
  // environment.
  test_llm::FakeLlmServer provider;
};

// The summary, notes and meeting id are null, so the override is the one transcript source the
// payload offers. The request id is fixed at r-7, which the expected events repeat.
Value chat_payload(std::string question, Value transcript_override) {
  return Value(Object{{"requestId", Value("r-7")},
                      {"question", Value(std::move(question))},
                      {"summary", Value()},
                      {"transcriptOverride", std::move(transcript_override)},
                      {"notes", Value()},
                      {"meetingId", Value()}});
}

// Follows one streamed reply to both its ends: the separate pieces on the pages and the joined
// text in the answer.
TEST_F(IntelligenceDispatch, MeetingChatStreamsToThePagesBeforeItsAnswer) {
  stream_next(test_llm::Route::meeting_chat, {"Friday", ", at noon."});
  CommandAnswer answer = call("meeting_engine_chat", chat_payload("When?", Value("[00:01 You] Friday at noon")));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  // The pieces were posted while the answer was written; the pages get them in order.
  EXPECT_EQ(fx.shell->fake_main_thread().pending_labels(),
            (std::vector<std::string>{"meeting-chat-delta", "meeting-chat-delta"}));
  // Reading the events runs the waiting posts, so the check of the pending labels has to come
  // before this line.
  EXPECT_EQ(page_deltas(), (std::vector<std::string>{"r-7: Friday", "r-7: , at noon."}));
  EXPECT_EQ(answer.value["answer"].as_string(), "Friday, at noon.");
  // A transcript passed in the payload is reported as "live".
  EXPECT_EQ(answer.value["transcript_source"].as_string(), "live");
}

// Either refusal must come before any request is made, which the count at the end shows.
TEST_F(IntelligenceDispatch, MeetingChatRefusalsAreRejections) {
  struct Case {
    const char* name;
    Value payload;
    std::string text;
  };
  // An override of blanks counts as no transcript, and with a null meeting id there is no folder
  // to fall back on. The second case has a transcript, so the question alone is at fault.
  const std::vector<Case> cases = {
      {"no transcript anywhere", chat_payload("When?", Value("  ")), "meeting transcript is not ready"},
      {"a blank question", chat_payload("  ", Value("words")), "question is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("meeting_engine_chat", c.payload), rejection(c.text)) << c.name;
  EXPECT_EQ(provider.request_count(), 0u);
}

// Asks about two meetings of which only m-1 has a transcript on disk; a meeting without a folder
// does not fail the chat.
TEST_F(IntelligenceDispatch, DigestChatStreamsAndRefuses) {
  const std::filesystem::path folder = meeting::meetings_dir(*folders) / "m-1";
  std::filesystem::create_directories(folder);
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the command reads it.
  std::ofstream(folder / "meeting.transcript.txt") << "[00:02 Bo] we agreed";
  stream_next(test_llm::Route::digest_chat, {"They ", "agreed."});
  auto payload = [](Value refs, std::string question) {
    return Value(Object{{"requestId", Value("r-9")},
                        {"question", Value(std::move(question))},
                        {"refs", std::move(refs)},
                        {"digestSummary", Value()}});
  };
  // The second reference has an id and no title, which the argument check accepts. Both references
  // count in the "2 meetings" of the answer.
  const Value refs(
      Array{Value(Object{{"id", Value("m-1")}, {"title", Value("Sync")}}), Value(Object{{"id", Value("x")}})});
  CommandAnswer answer = call("meeting_engine_digest_chat", payload(refs, "Did they agree?"));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(page_deltas(), (std::vector<std::string>{"r-9: They ", "r-9: agreed."}));
  // The latency is copied from the answer itself, so its value is left open while the other fields
  // and their order are compared exactly.
  EXPECT_EQ(answer.value.dump(),
            R"({"status":"completed","provider":"deepseek","model":"deepseek-v4-pro","latency_ms":)" +
                std::to_string(answer.value["latency_ms"].as_u64().value_or(0)) +
                R"(,"transcript_source":"2 meetings","answer":"They agreed."})");

  // Both the references and the question are empty here; the answer names the references, so they
  // are checked first.
  EXPECT_EQ(call("meeting_engine_digest_chat", payload(Value(Array{}), " ")),
            rejection("No meetings selected for this chat."));
  const CommandAnswer no_id = call("meeting_engine_digest_chat", payload(Value(Array{Value(Object{})}), "why?"));
  EXPECT_TRUE(no_id.rejected) << "a reference without an id is refused by the argument check";
  // Only the first chat reached the provider; the two refused calls added nothing.
  EXPECT_EQ(provider.request_count(), 1u);
}

// Minutes take two provider calls, a draft and a verification, and the result is built from the
// second: the title is "Beta Shipping Plan" and not "Draft".
TEST_F(IntelligenceDispatch, MinutesComeBackAsTheResultObject) {
  const std::filesystem::path folder = meeting::meetings_dir(*folders) / "m-1";
  std::filesystem::create_directories(folder);
  // The evidence quoted in the scripted verification occurs word for word in this line.
  std::ofstream(folder / "meeting.transcript.txt") << "[00:04 Bo] We will ship the beta on Monday.";
  provider.script(test_llm::Route::minutes, {test_llm::completion("{\"title\": \"Draft\"}")});
  // The reply leaves out the decisions and the due date, which come back as an empty list and a
  // null. Its "support" field does not appear in the result.
  provider.script(test_llm::Route::minutes_verify,
                  {test_llm::completion(R"({"title": "Beta Shipping Plan", "tags": ["Release"], "summary": "1. Context",
                      "action_items": [{"title": "Ship the beta", "assignee": "Bo",
                        "evidence": "We will ship the beta", "support": "firm"}]})")});
  // The context has a blank at each end, and the result holds it trimmed as "the beta".
  CommandAnswer answer = call("meeting_engine_generate_intelligence",
                              Value(Object{{"meetingId", Value("m-1")}, {"analysisContext", Value(" the beta ")}}));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(),
            R"({"status":"completed","provider":"deepseek","model":"deepseek-v4-pro","latency_ms":0,)"
            R"("transcript_source":"cached-final","analysis_context":"the beta","title":"Beta Shipping Plan",)"
            R"("tags":["Release"],"summary":"1. Context","action_items":[{"title":"Ship the beta","assignee":"Bo",)"
            R"("due":null,"evidence":"We will ship the beta"}],"decisions":[]})");
  // Besides being returned, the minutes are kept in the meeting's folder, the same file name the
  // digest test below reads its input from.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "meeting.ai.json"));
}

TEST_F(IntelligenceDispatch, MinutesRefusalsAreRejections) {
  // The lock is held by a temporary and released at the end of the statement, so the command can
  // take it afterwards.
  engine->job_queue->state.lock()->running = "m-busy";
  struct Case {
    const char* name;
    Value payload;
    std::string text;
  };
  // The first case is refused because its id is the running job's. The second names no meeting,
  // and there is neither a live capture nor a folder to take a transcript from.
  const std::vector<Case> cases = {
      {"a meeting still transcribed", Value(Object{{"meetingId", Value("m-busy")}, {"analysisContext", Value()}}),
       "This meeting is still being processed; the summary will be available once transcription finishes."},
      {"no transcript anywhere", Value(Object{{"meetingId", Value()}, {"analysisContext", Value()}}),
       "meeting transcript is not ready"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("meeting_engine_generate_intelligence", c.payload), rejection(c.text)) << c.name;
  }
  EXPECT_EQ(provider.request_count(), 0u);
}

// One meeting has saved minutes and the other has none. With "missing" null the second is skipped,
// not analyzed on the spot, and is listed with the reason.
TEST_F(IntelligenceDispatch, DigestComesBackAsTheResultAndIsSaved) {
  const std::filesystem::path folder = meeting::meetings_dir(*folders) / "m-1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "meeting.ai.json")
      << R"({"status":"completed","provider":"deepseek","model":"m","latency_ms":5,"transcript_source":"final",)"
         R"("title":"Pricing Sync","summary":"Prices went up.","action_items":[],"decisions":[]})";
  // The draft's title must not survive; the saved one comes from the verification reply.
  provider.script(test_llm::Route::digest, {test_llm::completion(R"({"title": "Draft"})")});
  provider.script(test_llm::Route::digest_verify,
                  {test_llm::completion(R"({"title": "Pricing Period", "open_items": ["Budget?"]})")});
  // The first reference gives a date and no title, the second a title and no date. The date turns
  // up in the markdown heading and "Retro" in the skipped list.
  const Value refs(Array{Value(Object{{"id", Value("m-1")}, {"date", Value("3 Mar 2026")}}),
                         Value(Object{{"id", Value("m-2")}, {"title", Value("Retro")}})});
  CommandAnswer answer = call("meeting_engine_generate_digest", Value(Object{{"refs", refs}, {"missing", Value()}}));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  // The id is made while the command runs, so it is taken from the answer and then used to look up
  // the saved record.
  const std::string id(answer.value["id"].as_string().value_or(""));
  auto saved = meeting::get_digest_from_history(*folders, id);
  ASSERT_TRUE(saved) << id;
  EXPECT_EQ(answer.value.dump(), support::json::encode(*saved)) << "the reply is the saved record";
  EXPECT_EQ(saved->title, "Pricing Period");
  // Counts the meetings that went into the digest, so 1 although two were chosen.
  EXPECT_EQ(saved->meeting_count, 1u);
  EXPECT_EQ(saved->skipped, (std::vector<meeting::DigestSkipped>{{"m-2", "Retro", "not analyzed yet"}}));
  EXPECT_EQ(saved->open_items, (std::vector<std::string>{"Budget?"}));
  EXPECT_TRUE(saved->markdown.starts_with("# Pricing Period\n\n3 Mar 2026 \u00b7 1 meeting\n\n")) << saved->markdown;
  // One draft and one verification; the skipped meeting cost no request.
  EXPECT_EQ(provider.request_count(), 2u);
}

// Covers an empty selection, a selection with nothing to work from and a malformed reference, none
// of which may reach the provider.
TEST_F(IntelligenceDispatch, DigestRefusalsAreRejections) {
  EXPECT_EQ(call("meeting_engine_generate_digest", Value(Object{{"refs", Value(Array{})}, {"missing", Value("skip")}})),
            rejection("Select at least one meeting to build a digest."));
  // The reference has no title and still passes the argument check, so the refusal comes from the
  // missing minutes. The case after it differs by an explicit null title and fails earlier.
  EXPECT_EQ(call("meeting_engine_generate_digest",
                 Value(Object{{"refs", Value(Array{Value(Object{{"id", Value("m-9")}})})}, {"missing", Value()}})),
            rejection("None of the selected meetings have a summary on this device yet. Analyze at least one meeting "
                      "(or choose \"Generate missing\") and try again."));
  const CommandAnswer null_title =
      call("meeting_engine_generate_digest",
           Value(Object{{"refs", Value(Array{Value(Object{{"id", Value("m-9")}, {"title", Value()}})})},
                        {"missing", Value()}}));
  EXPECT_TRUE(null_title.rejected) << "a null title is refused by the argument check";
  EXPECT_EQ(provider.request_count(), 0u);
}

}  // namespace
}  // namespace hesk::commands
