// The fault-injection command through the dispatcher: refusals reject the call, an injection
// answers what to watch for.

#include "desktop/commands/system/chaos_commands.h"

#include <gtest/gtest.h>

#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using shell::AppPhase;
using support::json::Object;
using support::json::Value;

class ChaosCommands : public shell::testing::ShellStateTest {
 protected:
  ChaosCommands() {
    shell::replace_diagnostic_sink_for_tests([this](std::string_view type, core::DiagnosticSeverity, Value) {
      std::lock_guard lock(reports_mutex);
      reports.emplace_back(type);
    });
  }
  ~ChaosCommands() override {
    fx.shell->set_command_handler({});
    shell::replace_diagnostic_sink_for_tests(nullptr);
  }

  CommandAnswer call(Value payload) {
    install(fx.app, CommandServices{folders, env, std::make_shared<platform::FakeUriOpener>()});
    std::optional<CommandAnswer> answer;
    on_event_loop([&] { answer = fx.shell->invoke("main", "chaos_inject", std::move(payload))->answer(); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(rejection("no answer"));
  }

  std::vector<std::string> reported() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }
  AppPhase phase() { return shared->record.lock()->phase; }

  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

TEST_F(ChaosCommands, WithoutTheSwitchEveryKindIsRejectedAndNothingIsInjected) {
  for (const char* kind : {"emit_diag", "stick_processing", "main_panic", "no_such_kind"}) {
    EXPECT_EQ(call(Object{{"kind", kind}}), rejection("chaos disabled — relaunch with TOLVANE_CHAOS=1")) << kind;
  }
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_EQ(shell::recent_breadcrumbs().dump().find("chaos:"), std::string::npos);
}

TEST_F(ChaosCommands, AnInjectionAnswersItsSentenceAndAnUnknownKindIsRejected) {
  set_env("TOLVANE_CHAOS", "true");
  EXPECT_EQ(call(Object{{"kind", "emit_diag"}}), reply("emitted chaos.test_event — check the diagnostics dashboard"));
  EXPECT_EQ(reported(), (std::vector<std::string>{"chaos.test_event"}));
  EXPECT_EQ(call(Object{{"kind", "stick_processing"}}),
            reply("forced processing state — watchdog should reset to idle"));
  EXPECT_EQ(phase(), AppPhase::processing);

  // Compared exactly: refused, but still logged and left in the trail.
  EXPECT_EQ(call(Object{{"kind", "Main_Panic"}}), rejection("unknown chaos kind 'Main_Panic'"));
  EXPECT_TRUE(logger.sink().contains(support::log::Level::Warn, "[chaos] injecting fault 'Main_Panic'"));
  EXPECT_NE(shell::recent_breadcrumbs().dump().find("chaos:inject:Main_Panic"), std::string::npos);
  EXPECT_EQ(fx.shell->fake_main_thread().pending(), 0u);
}

TEST_F(ChaosCommands, TheKindMustBeAString) {
  set_env("TOLVANE_CHAOS", "1");
  EXPECT_EQ(
      call(Object{}),
      rejection("invalid args `kind` for command `chaos_inject`: command chaos_inject missing required key kind"));
  EXPECT_EQ(call(Object{{"kind", 5}}),
            rejection("invalid args `kind` for command `chaos_inject`: invalid type: integer `5`, expected a string"));
  EXPECT_TRUE(reported().empty());
  EXPECT_FALSE(logger.sink().contains(support::log::Level::Warn, "[chaos]"));
}

}  // namespace
}  // namespace hesk::commands
