#include "desktop/dictation/assistant_link.h"

#include <gtest/gtest.h>

#include "desktop/assistant/kelo_commands.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "testing/dictation_harness/dictation_harness.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::dictation {
namespace {

struct Flags {
  bool kelo_armed;
  bool followup;
  bool new_chat;
  bool problem;
  friend bool operator==(const Flags&, const Flags&) = default;
};

Flags read_flags() {
  auto& f = dictation_flags();
  return {f.kelo_armed.load(), f.kelo_followup_armed.load(), f.kelo_new_chat.load(), f.developer_problem_armed.load()};
}

class AssistantLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_dictation_flags_for_tests(); }
  void TearDown() override { reset_dictation_flags_for_tests(); }
  shell::testing::AppFixture fx;
  PipelineAssistantLink link;
};

TEST_F(AssistantLinkTest, ArmingMarksOnlyTheFlagsOfThatTake) {
  struct Case {
    const char* name;
    assistant::ArmedTake take;
    Flags expected;
  };
  const Case cases[] = {
      // The new-chat mark starts set so that its clearing shows.
      {"assistant follow-up", assistant::ArmedTake::assistant_followup, {true, true, false, false}},
      {"developer problem", assistant::ArmedTake::developer_problem, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    reset_dictation_flags_for_tests();
    dictation_flags().kelo_new_chat.store(true);
    link.arm_next_take(c.take);
    EXPECT_EQ(read_flags(), c.expected) << c.name;
  }
}

TEST_F(AssistantLinkTest, StartAndStopGoThroughTheRegisteredPipelineWithTheCycleGapGuard) {
  auto pipeline = std::make_shared<shell::testing::RecordingDictation>();
  fx.states->manage<shell::DictationPipeline>(pipeline);
  auto shared = std::make_shared<shell::SharedApp>();
  link.begin_recording(shared, fx.app);
  link.finish_recording(shared, fx.app, std::make_shared<backend_client::BackendState>());
  EXPECT_EQ(pipeline->calls(), (std::vector<std::string>{"start cycle_gap=true", "finish"}));
}

TEST_F(AssistantLinkTest, StatusAndErrorReachThePagesAsThePipelinesOwnEvents) {
  link.emit_voice_status(fx.app, "problem_solving", std::string("fix it"), std::string("run-1"));
  link.emit_pipeline_error(fx.app, "backend not started");
  const auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "voice-status");
  EXPECT_EQ(events[0].payload["phase"].as_string(), "problem_solving");
  EXPECT_EQ(events[0].payload["transcript"].as_string(), "fix it");
  EXPECT_EQ(events[0].payload["run_id"].as_string(), "run-1");
  EXPECT_EQ(events[0].payload["recording_id"].as_string(), "run-1");
  EXPECT_EQ(events[1].name, "voice-error");
  EXPECT_EQ(events[1].payload["raw_error"].as_string(), "backend not started");
}

TEST_F(AssistantLinkTest, TheStoredOutputReplacesTheLatestResultAndAMissingSlotIsNoFault) {
  link.store_latest_result(fx.app, "not kept anywhere");  // no slot registered yet
  auto latest = std::make_shared<shell::LatestResult>();
  *latest->text.lock() = "previous dictation";
  fx.states->manage(latest);
  link.store_latest_result(fx.app, "the answer");
  EXPECT_EQ(*latest->text.lock(), std::optional<std::string>("the answer"));
}

TEST_F(AssistantLinkTest, RegistersOnce) {
  EXPECT_TRUE(register_assistant_link(*fx.states));
  EXPECT_NE(fx.states->try_state<assistant::DictationLink>(), nullptr);
  EXPECT_FALSE(register_assistant_link(*fx.states));
}

// The whole way of a spoken follow-up: the assistant's reply names its thread, the follow-up
// button records through the link, and the staged instruction names that thread.
TEST(AssistantFollowup, AFollowUpAfterTheServerNamedAThreadStagesItForThatThread) {
  reset_dictation_flags_for_tests();
  auto kelo = std::make_shared<assistant::KeloState>();
  testing::DictationHarness h(testing::HarnessOptions{.assistant_thread = std::make_shared<KeloActiveThread>(kelo)});
  ASSERT_TRUE(h.fake_backend->ok());
  h.states->manage(kelo);
  ASSERT_TRUE(register_assistant_link(*h.states));

  test_http::LoopbackServer server;
  server.reply("POST", "/v1/kelo/chat",
               test_http::Reply::events({test_http::Step::send(test_http::sse_event(R"({"threadId":"abc"})", "meta")),
                                         test_http::Step::send(test_http::sse_event("{}", "done"))}));
  *kelo->credentials.lock() = assistant::KeloCredentials{server.url(), "tok"};
  auto chat = assistant::kelo_send(*h.app, "open the report", std::nullopt);
  ASSERT_TRUE(chat && chat->join_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));

  h.fake_backend->script_answer("POST /v1/voice/polish", 200,
                                "event: done\ndata: {\"recording_id\":\"rec-9\",\"polished\":\"and mail it\"}\n\n",
                                "text/event-stream");
  dictation_flags().kelo_new_chat = true;  // cleared by the follow-up's start
  ASSERT_TRUE(assistant::kelo_followup_begin(*h.app, h.shared));
  EXPECT_EQ(h.phase(), shell::AppPhase::recording);
  h.clock->advance(std::chrono::seconds(1));
  h.play_tone(std::chrono::milliseconds(1000));
  ASSERT_TRUE(assistant::kelo_followup_end(*h.app, h.shared, h.backend));
  h.settle();

  const auto staged = h.events_named("kelo-stage");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].payload["text"].as_string(), "and mail it");
  EXPECT_EQ(staged[0].payload["currentThreadId"].as_string(), "abc");
  EXPECT_EQ(staged[0].payload["newChat"].as_bool(), false);
  EXPECT_FALSE(dictation_flags().kelo_followup_armed.load());
  EXPECT_EQ(h.typed_text(), "") << "an instruction is staged, not typed";
  reset_dictation_flags_for_tests();
}

}  // namespace
}  // namespace hesk::dictation
