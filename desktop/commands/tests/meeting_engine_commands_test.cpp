// The meeting session commands through the real dispatcher: a start refused with the sentence of
// the check that failed (and nothing left running), a start without capture layers that still
// answers its status, and the stop that ends it and tells every window.
#include "desktop/commands/meeting_engine_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/paths/app_paths.h"
#include "desktop/commands/install.h"
#include "desktop/meeting/engine/meeting_processing.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

class SessionDispatch : public shell::testing::ShellStateTest {
 protected:
  SessionDispatch() {
    env.set("HOME", (temp.path() / "home").string());
    std::filesystem::create_directories(core::app_data_dir(*folders));
    meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
    fx.states->manage(engine);
    meeting::MeetingProcessingServices parts;
    parts.state = engine;
    parts.commands.session.folders = folders;
    parts.commands.session.clock = fx.clock;
    parts.commands.session.asr.folders = folders;
    parts.commands.session.asr.env = env;
    parts.commands.ensure_silero_vad_model = [] {
      return support::Result<void>(std::unexpected(std::string("Silero VAD download failed: offline")));
    };
    parts.commands.main_thread = &fx.shell->main_thread();
    parts.commands.events = &fx.app.events();
    meetings = std::make_shared<meeting::EngineMeetingProcessing>(std::move(parts));
    fx.states->manage(meetings);
    install(fx.app, CommandServices{folders, env, std::make_shared<platform::FakeUriOpener>()});
  }
  ~SessionDispatch() override {
    fx.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  CommandAnswer call(std::string_view name, Value payload = Value(Object{})) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }
  std::size_t state_events() {
    fx.shell->fake_main_thread().run_pending();
    std::size_t n = 0;
    for (const auto& event : fx.shell->emitted()) n += event.name == "meeting-engine-state";
    return n;
  }

  support::Env env = support::Env::hermetic();
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();
  std::shared_ptr<meeting::EngineMeetingProcessing> meetings;
};

TEST_F(SessionDispatch, ARefusedStartRejectsWithTheSentenceAndStartsNothing) {
  // No Silero model and a download that fails.
  EXPECT_EQ(call("meeting_engine_start_session", Value(Object{{"meetingId", "m1"}})),
            (CommandAnswer{true, Value("Silero VAD download failed: offline")}));
  // Voice-activity detection off: the missing whisper tool is next.
  ASSERT_TRUE(meeting::update_meeting_setting("TOLVANE_MEETING_VAD", "off").has_value());
  EXPECT_EQ(call("meeting_engine_start_session", Value(Object{{"meetingId", Value()}})),
            (CommandAnswer{true, Value(std::string(meeting::kWhisperToolMissingSentence))}));
  EXPECT_FALSE(engine->active->load());
  EXPECT_EQ(engine->generation->load(), 0u);
  EXPECT_EQ(state_events(), 0u);
  // A mistyped id is the dispatcher's refusal, before the body.
  EXPECT_TRUE(call("meeting_engine_start_session", Value(Object{{"meetingId", 7}})).rejected);
}

TEST_F(SessionDispatch, TheStopAnswersTheStatusItEndsInAndTellsTheWindows) {
  const CommandAnswer stopped = call("meeting_engine_stop_session");
  ASSERT_FALSE(stopped.rejected) << stopped.value.dump();
  EXPECT_EQ(stopped.value["active"], Value(false));
  EXPECT_EQ(stopped.value["generation"], Value(1));
  EXPECT_EQ(state_events(), 1u);
}

}  // namespace
}  // namespace hesk::commands
