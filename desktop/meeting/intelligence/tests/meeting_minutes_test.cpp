// Minutes from a transcript against the fake provider on the manual clock: both user messages
// byte for byte, the knobs each call carries, the verifier pass and its latency, the reply's
// reading, and what is left in the meeting folder after each outcome.
#include "desktop/meeting/intelligence/meeting_minutes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "desktop/meeting/intelligence/minutes_prompts.h"
#include "desktop/meeting/intelligence/tests/chat_fixture.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/json/value.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;
using test_llm::completion;
using test_llm::Route;
using test_llm::status_reply;
using testing::joined_lines;

// Runs the minutes generation from this fixed transcript to the stored file, with scripted replies
// for the draft call and for the verifier call that follows it. The tests compare the requests
// sent, the result, the minutes file and the phase in the meeting folder, after success and after
// failure. Settings have to be in place before a run starts, and replies are queued per route, so
// loops reset the provider and queue afresh for each case. Tests with a held reply run in the
// background and act only after the request has arrived.
constexpr std::string_view kTranscript =
    "[00:01 You] Priya will send the revised quote by 14 March.\n[00:09 Them] Fine, we go with the annual plan.";

// A reply holding an item of each kind that the transcript backs, and one of each that it does not.
const std::string kBackedReply = R"(```json
{"title": "\"Annual Plan Quote Review.\"", "tags": ["#Pricing", "pricing", "Contracts"],
 "summary": "  1. Meeting Context\n- The annual plan was chosen.  ",
 "action_items": [
   {"title": "Send the revised quote", "assignee": "Priya", "due": "14 March",
    "evidence": "Priya will send the revised quote by 14 March", "support": "firm"},
   {"title": "Maybe call legal", "assignee": null, "due": null, "evidence": "we could call legal", "support": "firm"}],
 "decisions": [
   {"text": "Go with the annual plan", "evidence": "we go with the annual plan", "support": "Explicit"},
   "Monthly billing stays"]}
```)";

// Keeps the transcript and its source "cleaned" the same for all tests, so that evidence quotes
// can be checked against known text and only folder, context, settings and replies vary.
class MeetingMinutesTest : public testing::ChatFixture {
 protected:
  // Without a folder there is nowhere to store the minutes, yet the run still has to return them.
  // An absent context adds no block to either message.
  support::Result<MeetingIntelligenceResult> generate(std::optional<std::filesystem::path> meeting_folder,
                                                      std::optional<std::string> context = std::nullopt) {
    return generate_meeting_intelligence(services, {"cleaned", std::string(kTranscript)}, meeting_folder, context);
  }
  // The settings of the fixture with `name` set to `value`.
  void with_setting(std::string name, std::string value) {
    // Starts from a copy of the present environment, so the fixture's other settings, the key
    // among them, stay in force.
    support::Env env = *services.env;
    env.set(std::move(name), std::move(value));
    with_env(std::move(env));
  }
  // Queues a single reply per route, enough for one run without retries. A further run needs
  // another call.
  void answer(std::string draft, std::string verified) {
    provider.script(Route::minutes, {completion(draft)});
    provider.script(Route::minutes_verify, {completion(verified)});
  }
  // Reads in binary so that comparisons hold byte for byte. A file that cannot be opened gives an
  // empty string, not an error.
  std::string file_text(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path minutes_file() const { return folder / kMeetingIntelligenceFileName; }
};

TEST_F(MeetingMinutesTest, BothCallsCarryTheirMessagesWithAndWithoutAContext) {
  const std::string draft_reply = "```json\n{\"title\": \"Draft\"}\n```";
  const std::string context_block =
      "\n\nUser-provided reanalysis context (focus only, not evidence):\n<<<CONTEXT\nFocus on pricing\nCONTEXT>>>";
  const std::string draft_message =
      joined_lines({"Transcript source: cleaned", "", "Transcript:", "<<<TRANSCRIPT", kTranscript, "TRANSCRIPT>>>"});
  // The draft reply goes to the verifier as it came, code fence included; it is not parsed and
  // written out again first.
  const std::string verifier_message = joined_lines({"Transcript:", "<<<TRANSCRIPT", kTranscript, "TRANSCRIPT>>>", "",
                                                     "Draft JSON:", "<<<JSON", draft_reply, "JSON>>>"});
  struct Case {
    const char* name;
    std::optional<std::string> context;
    std::string block;
  };
  // The block is appended after the closing marker of both messages. Without a context it is
  // empty, so the messages end at "TRANSCRIPT>>>" and "JSON>>>".
  const std::vector<Case> cases = {{"no context", std::nullopt, ""}, {"a context", "Focus on pricing", context_block}};
  for (const Case& c : cases) {
    // Empties the request list, so sent[0] and sent[1] are the draft and the verifier call of this
    // case.
    provider.reset();
    answer(draft_reply, "{}");
    auto result = generate(folder, c.context);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->analysis_context, c.context) << c.name;
    const std::vector<test_llm::LlmRequest> sent = provider.requests();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].route, Route::minutes) << c.name;
    EXPECT_EQ(sent[0].system_prompt, minutes_draft_system_prompt()) << c.name;
    EXPECT_EQ(sent[0].user_message, draft_message + c.block) << c.name;
    EXPECT_EQ(sent[1].route, Route::minutes_verify) << c.name;
    EXPECT_EQ(sent[1].system_prompt, minutes_verifier_system_prompt()) << c.name;
    EXPECT_EQ(sent[1].user_message, verifier_message + c.block) << c.name;
    for (const test_llm::LlmRequest& request : sent) EXPECT_FALSE(request.stream) << c.name;
  }
  // Usage rows are not cleared by the provider's reset, so the two runs leave four rows, draft
  // before verifier each time.
  std::vector<std::string> stages;
  for (const ProviderUsagePayload& row : usage_rows()) stages.push_back(row.feature_stage + " " + row.result_status);
  EXPECT_EQ(stages, (std::vector<std::string>{"meeting_intelligence success", "meeting_intelligence_verify success",
                                              "meeting_intelligence success", "meeting_intelligence_verify success"}));
}

TEST_F(MeetingMinutesTest, TheBackedItemsSurviveAndTheResultIsStored) {
  answer("{\"title\": \"draft only\"}", kBackedReply);
  auto result = generate(folder, "Focus on pricing");
  ASSERT_TRUE(result) << result.error();
  // Traced from kBackedReply: the title loses its quotes and full stop, "#Pricing" and "pricing"
  // become one tag in the first spelling, and the summary is trimmed. "Maybe call legal" goes
  // because its quote is not in the transcript, and the bare string "Monthly billing stays" goes
  // for want of evidence. "Explicit" counts despite its capital. The latency is 0 because no time
  // passes on the manual clock.
  const MeetingIntelligenceResult expected{
      "completed",
      "deepseek",
      "deepseek-v4-pro",
      0,
      "cleaned",
      "Focus on pricing",
      "Annual Plan Quote Review",
      {"Pricing", "Contracts"},
      "1. Meeting Context\n- The annual plan was chosen.",
      {{"Send the revised quote", "Priya", "14 March", "Priya will send the revised quote by 14 March"}},
      {{"Go with the annual plan", "we go with the annual plan"}}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(file_text(minutes_file()), encode_intelligence_result_file(expected));
  EXPECT_EQ(read_meeting_phase(folder), "summarized");
  const std::optional<MeetingProcessingState> state = read_meeting_state(folder);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->error, std::nullopt);
}

// An object without any fields is a valid reply and moves the phase on, unlike a reply with no
// object at all, which fails the run.
TEST_F(MeetingMinutesTest, AnEmptyObjectIsAnEmptyResultStillStored) {
  answer("{\"title\": \"x\"}", "{}");
  auto result = generate(folder);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (MeetingIntelligenceResult{
                         "completed", "deepseek", "deepseek-v4-pro", 0, "cleaned", std::nullopt, "", {}, "", {}, {}}));
  EXPECT_EQ(file_text(minutes_file()), encode_intelligence_result_file(*result));
  EXPECT_EQ(read_meeting_phase(folder), "summarized");
}

TEST_F(MeetingMinutesTest, VerificationOffMakesOneCallAndKeepsItsLatency) {
  with_setting("TOLVANE_MEETING_AI_VERIFY", "off");
  // The retry pause is the only time that passes on this clock.
  provider.script(Route::minutes, {status_reply(503, "busy"), completion(kBackedReply)});
  auto result = generate(folder);
  ASSERT_TRUE(result) << result.error();
  // Both requests belong to the draft: the refused one and its retry. No reply is queued for the
  // verifier, as it must not be asked.
  EXPECT_EQ(provider.request_count(), 2u);
  for (const test_llm::LlmRequest& request : provider.requests()) EXPECT_EQ(request.route, Route::minutes);
  // The latency spans the attempts and the pause between them, so the 800 ms of waiting are
  // counted.
  EXPECT_EQ(result->latency_ms, 800u);
  EXPECT_EQ(result->title, "Annual Plan Quote Review");
}

TEST_F(MeetingMinutesTest, TheVerifiersReplyIsFinalAndTheLatenciesAdd) {
  provider.script(Route::minutes, {status_reply(503, "busy"), completion("{\"title\": \"Draft Title\"}")});
  provider.script(Route::minutes_verify, {status_reply(429, "slow", "2"), completion(kBackedReply)});
  auto result = generate(folder);
  ASSERT_TRUE(result) << result.error();
  // The 503 brings the usual first pause of 800 ms, while the 429 carries a "2" and brings one of
  // 2 s. Together they make the 2800 ms checked below.
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms, 2s}));
  EXPECT_EQ(result->latency_ms, 2800u);
  EXPECT_EQ(result->title, "Annual Plan Quote Review");
}

TEST_F(MeetingMinutesTest, CombinedLatencyStopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t draft;
    std::uint64_t verifier;
    std::uint64_t expected;
  };
  // The second row reaches the limit exactly. In the third, kMax - 5 + 6 would wrap round to 0 in
  // plain unsigned arithmetic, and in the last kMax + kMax would wrap to kMax - 1; both must stay
  // at kMax.
  const Case cases[] = {{800, 2000, 2800}, {kMax - 5, 5, kMax}, {kMax - 5, 6, kMax}, {kMax, kMax, kMax}};
  for (const Case& c : cases) {
    EXPECT_EQ(combined_latency_ms(c.draft, c.verifier), c.expected) << c.draft << " + " << c.verifier;
  }
}

// Holds the draft reply back while the environment changes, then checks that the verifier request
// still has the token limit, model and key the run began with.
TEST_F(MeetingMinutesTest, BothCallsTakeTheKnobsAndOneConfiguration) {
  with_setting("TOLVANE_MEETING_AI_MAX_TOKENS", "512");
  auto hold = provider.gate();
  provider.script(Route::minutes, {completion("{}").held_by(hold)});
  provider.script(Route::minutes_verify, {completion("{}")});
  // The lambda has to return a MeetingLlmReply, so the minutes are repacked into one; a failed run
  // passes its error on through TRY_ASSIGN.
  testing::BackgroundLlmCall call([&]() -> support::Result<MeetingLlmReply> {
    TRY_ASSIGN(MeetingIntelligenceResult result, generate(folder));
    return MeetingLlmReply{result.summary, result.provider, result.model, result.latency_ms};
  });
  // Waiting for the arrival proves that the draft request was built from the old settings.
  // Changing them earlier could alter the whole run and prove nothing.
  ASSERT_TRUE(hold->wait_arrivals(1));
  // Another model while the draft is out: the verifier still uses the run's configuration.
  support::Env changed = *services.env;
  changed.set("TOLVANE_MEETING_AI_MODEL", "other-model");
  use(changed);
  // Opened only after the new model is in place, so the verifier request is sure to be built after
  // the change.
  hold->open();
  auto reply = call.result();
  ASSERT_TRUE(reply) << reply.error();
  const std::vector<test_llm::LlmRequest> sent = provider.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const test_llm::LlmRequest& request : sent) {
    auto body = support::json::Value::parse(request.raw.body);
    ASSERT_TRUE(body) << request.raw.body;
    EXPECT_EQ((*body)["max_tokens"].as_u64(), 512u);
    EXPECT_EQ(request.model, "deepseek-v4-pro");
    EXPECT_EQ(request.authorization, "Bearer " + std::string(testing::kDeploymentKey));
  }
}

TEST_F(MeetingMinutesTest, EachCallIsCutOffAtTheTimeOutKnob) {
  with_setting("TOLVANE_MEETING_AI_TIMEOUT_SECS", "7");
  auto hang = provider.gate();
  provider.answer(Route::minutes, completion("too late").held_by(hang));
  // TRY passes the expected error on. If the run succeeds, the text below is returned instead and
  // fails the check on the ending.
  testing::BackgroundLlmCall call([&]() -> support::Result<MeetingLlmReply> {
    TRY(generate(folder));
    return std::unexpected(std::string("the run did not fail"));
  });
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(hang->wait_arrivals(attempt));
    ASSERT_TRUE(manual->wait_for_waiters(1, test_http::kRealWaitBound));
    manual->advance(6s);
    // After 6 of the 7 seconds the attempt must still be open, so the count has not moved; the
    // last second ends it and lets the next one start.
    EXPECT_EQ(provider.request_count(), attempt);
    manual->advance(1s);
  }
  auto reply = call.result();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().ends_with(" — provider timed out; increase TOLVANE_MEETING_AI_TIMEOUT_SECS or switch provider"))
      << reply.error();
  EXPECT_FALSE(std::filesystem::exists(minutes_file()));
}

// Unset, zero and non-numeric values all give 120, while " 45 " is read as 45 with its blanks
// ignored.
TEST_F(MeetingMinutesTest, TheTimeOutKnobFallsBackTo120) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  };
  const Case cases[] = {{nullptr, 120}, {"0", 120}, {"soon", 120}, {" 45 ", 45}};
  for (const Case& c : cases) {
    // A fresh environment per case keeps the value of the case before from showing through, which
    // matters for an unset knob.
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("TOLVANE_MEETING_AI_TIMEOUT_SECS", c.value);
    use(env);
    EXPECT_EQ(meeting_ai_timeout_secs(), c.secs) << (c.value ? c.value : "unset");
  }
}

TEST_F(MeetingMinutesTest, AFailedRunLeavesTheEarlierMinutesAndPhase) {
  const std::string earlier = testing::minutes_json("earlier minutes");
  // The temporary stream closes at the end of the statement, so the text is on disk before the run
  // starts.
  std::ofstream(minutes_file(), std::ios::binary) << earlier;
  ASSERT_TRUE(write_meeting_state(folder, "transcribed", std::nullopt, *clock));
  // Keeping the bytes of the state file, not just its phase, also catches a rewrite that leaves
  // the phase as it was.
  const std::string earlier_state = file_text(folder / kMeetingStateFileName);
  struct Case {
    const char* name;
    std::string draft;
    test_http::Reply verifier;
    std::string error;
  };
  // The draft succeeds in each case and the fault lies in the verifier's reply, so a good draft
  // alone must not be stored. The last error is given only up to its colon, where the parser's own
  // words follow, hence the comparison by beginning.
  const std::vector<Case> cases = {
      {"the verifier is refused", "{}", status_reply(401, "bad key"),
       "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. bad key"},
      {"the final reply holds no object", "{}", completion("I could not find anything."),
       "meeting intelligence returned no JSON object"},
      {"the final reply has a decision of neither form", "{}", completion("{\"decisions\": [5]}"),
       "meeting intelligence JSON parse failed: "},
  };
  // The folder is not restored between cases, so damage done by one would show in the next as
  // well.
  for (const Case& c : cases) {
    provider.reset();
    provider.script(Route::minutes, {completion(c.draft)});
    provider.script(Route::minutes_verify, {c.verifier});
    auto result = generate(folder);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    EXPECT_EQ(file_text(minutes_file()), earlier) << c.name;
    EXPECT_EQ(file_text(folder / kMeetingStateFileName), earlier_state) << c.name;
  }
}

// The missing key is noticed before any request goes out, and the error is exactly
// kNoMeetingKeyError.
TEST_F(MeetingMinutesTest, WithoutAKeyNothingIsAsked) {
  with_env(support::Env::hermetic());
  auto result = generate(folder);
  EXPECT_EQ(result, support::Result<MeetingIntelligenceResult>(std::unexpected(std::string(kNoMeetingKeyError))));
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(MeetingMinutesTest, AMissingFolderGetsNothingWritten) {
  const std::filesystem::path gone = temp.path() / "meetings" / "gone";
  // A path that does not exist and no path at all are treated alike: the run succeeds, and the
  // missing folder is not created for it.
  for (const std::optional<std::filesystem::path>& target :
       {std::optional(gone), std::optional<std::filesystem::path>()}) {
    provider.reset();
    answer("{}", kBackedReply);
    auto result = generate(target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->title, "Annual Plan Quote Review");
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(MeetingMinutesTest, AFailedWriteIsLoggedAndTheResultStillReturned) {
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(minutes_file() / "inside");
  answer("{}", kBackedReply);
  auto result = generate(folder);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->title, "Annual Plan Quote Review");
  ASSERT_TRUE(
      logs.sink().contains(support::log::Level::Warn, "[meeting_engine] failed to write meeting intelligence cache"));
  // The warning has to name the minutes file in its "path" field, so that the log shows which
  // meeting was not stored.
  bool path_logged = false;
  for (const support::log::LogEvent& event : logs.sink().events()) {
    for (const auto& [key, value] : event.fields) {
      if (key == "path" && value == minutes_file().string()) path_logged = true;
    }
  }
  EXPECT_TRUE(path_logged);
  // The phase moves on only after the minutes are stored, so a failed write must leave no state
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(folder / kMeetingStateFileName));
  EXPECT_TRUE(std::filesystem::is_directory(minutes_file()));
}

}  // namespace
}  // namespace hesk::meeting
