// The developer problem mode's commands through the dispatcher, on a private app-data folder, the
// recording dictation link and the manual clock, whose wall time dates the parked reports.

#include "desktop/commands/assistant/developer_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/assistant/testing/recording_dictation_link.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using shell::AppPhase;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// Compared with the compact dump of the whole reply, so key order and spacing count as well as the
// values. Reading with no file and saving an empty object must both give these bytes; a changed
// default shows up in both places.
constexpr std::string_view kDefaultsReply =
    R"({"settings":{"enabled":false,"command_key":"tray","profiles":[]},"warnings":[]})";

// The fixture shares its state objects with the commands: a test can park a report in `pending` or
// read the calls noted by `link` directly, then see through `call` what a command made of them.
class DeveloperCommands : public shell::testing::ShellStateTest {
 protected:
  DeveloperCommands() {
    fx.states->manage(backend);
    fx.states->manage(pending);
    // The interface type is given explicitly because deduction from the pointer would yield the
    // recording class instead.
    fx.states->manage<assistant::DictationLink>(link);
    CommandServices services;
    services.folders = folders;
    services.env = env;
    bind_developer_commands(*dispatcher, services);
    fx.shell->set_command_handler(command_handler(dispatcher));
  }
  // The shell belongs to the base class and outlives the members declared here, so the handler is
  // taken out before the dispatcher and the states go.
  ~DeveloperCommands() override { fx.shell->set_command_handler({}); }

  // Runs the command on the event loop and takes the answer that is there when `invoke` returns,
  // without waiting for a later one. A missing answer is noted as a failure and becomes a
  // rejection, so the caller's comparisons fail instead of reading an empty optional.
  // `ASSERT_TRUE` would not compile here, as it returns without a value.
  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    std::optional<CommandAnswer> answer;
    on_event_loop([&] { answer = fx.shell->invoke("main", name, std::move(payload))->answer(); });
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(rejection("no answer"));
  }
  CommandAnswer save(Value settings) {
    return call("developer_save_settings", Object{{"settings", std::move(settings)}});
  }

  std::filesystem::path settings_file() const { return assistant::developer_profiles_path(*folders); }
  // Gives nullopt when the file can't be opened, which keeps "no file" apart from an empty one.
  // Binary mode keeps line ends as they were written, so the tests can compare exact bytes.
  std::optional<std::string> file_bytes() const {
    std::ifstream in(settings_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Reads the fixture's clock rather than real time, so a slow test run does not age a parked
  // report.
  std::uint64_t now_ms() const { return shell::diag_now_ms(*fx.clock); }
  // A report left after an ambiguous match, `age_ms` old, with projects p1 and p2 to choose from.
  void park(std::uint64_t age_ms) {
    assistant::PendingProblem problem;
    problem.transcript = "the build fails";
    problem.candidates = {{"p1", "Alpha", "alpha ctx", "alpha", 5}, {"p2", "Beta", "beta ctx", "beta", 4}};
    // The subtraction is unsigned: `age_ms` must not be larger than the clock's current time, or
    // the creation time wraps round to a huge value.
    problem.created_ms = now_ms() - age_ms;
    *pending->problem.lock() = std::move(problem);
  }

  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<assistant::PendingProblemState> pending = std::make_shared<assistant::PendingProblemState>();
  std::shared_ptr<assistant::testing::RecordingDictationLink> link =
      std::make_shared<assistant::testing::RecordingDictationLink>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(fx.app);
};

// Builds an enabled profile without aliases. The `id` key is left out altogether when none is
// given, which is how a new profile looks to the save command; the literal has no such key, so the
// append can't create a duplicate.
Value profile(std::string name, std::string context = "ctx", Value id = Value()) {
  Object p{{"name", std::move(name)}, {"aliases", Array{}}, {"context", std::move(context)}, {"enabled", true}};
  if (!id.is_null()) p.append_unchecked("id", std::move(id));
  return Value(std::move(p));
}

TEST_F(DeveloperCommands, WithoutAFileAndAfterSavingNothingTheDefaultsAreAnswered) {
  const auto got = call("developer_get_settings");
  EXPECT_FALSE(got.rejected);
  EXPECT_EQ(got.value.dump(), kDefaultsReply);
  // Answering the defaults must not write them: the file first appears with the save below.
  EXPECT_EQ(file_bytes(), std::nullopt);

  const auto saved = save(Object{});
  EXPECT_FALSE(saved.rejected) << saved.value.dump();
  EXPECT_EQ(saved.value.dump(), kDefaultsReply);
  // The file holds the same settings as the reply but indented by two spaces, and without the
  // `warnings` member, which belongs to the answer alone.
  EXPECT_EQ(file_bytes(), std::optional<std::string>(
                              "{\n  \"enabled\": false,\n  \"command_key\": \"tray\",\n  \"profiles\": []\n}"));
  EXPECT_EQ(call("developer_get_settings").value.dump(), kDefaultsReply);
}

// The input has its keys in reverse order and its texts padded. The name " Core API " is stored as
// "Core API", the aliases " core ", "api" and "core" shrink to "api" and "core" because two are
// equal once trimmed, and the blank command key falls back to "tray".
TEST_F(DeveloperCommands, TheSavedFileIsPrettyWithItsKeysInOrder) {
  Object settings{{"command_key", " "},
                  {"profiles", Array{Value(Object{{"updated_at", 1700000000000},
                                                  {"source_type", ""},
                                                  {"enabled", false},
                                                  {"context", "  Rust service \n"},
                                                  {"aliases", Array{" core ", "api", "core"}},
                                                  {"name", " Core API "},
                                                  {"id", "proj-1"}})}},
                  {"enabled", true}};
  const auto saved = save(std::move(settings));
  ASSERT_FALSE(saved.rejected) << saved.value.dump();
  EXPECT_EQ(file_bytes(), std::optional<std::string>(R"({
  "enabled": true,
  "command_key": "tray",
  "profiles": [
    {
      "id": "proj-1",
      "name": "Core API",
      "aliases": [
        "api",
        "core"
      ],
      "context": "Rust service",
      "enabled": false,
      "source_type": "manual",
      "updated_at": 1700000000000
    }
  ]
})"));
  // After a finished save no temporary sibling may be left beside the settings file.
  EXPECT_FALSE(std::filesystem::exists(settings_file().string() + ".tmp"));
}

TEST_F(DeveloperCommands, AFailedCheckRejectsTheSaveAndLeavesTheFileAsItWas) {
  // A good save comes first, so that there are real bytes which a rejected save could damage.
  ASSERT_FALSE(save(Object{{"profiles", Array{profile("Alpha", "a", Value("a1"))}}}).rejected);
  const auto before = file_bytes();
  ASSERT_TRUE(before.has_value());

  struct Case {
    const char* name;
    Value profile;
    std::string error;
  };
  // The blank name is two spaces, so it is judged after trimming. The context has 8001 characters,
  // one more than allowed, and its message starts with the name of the profile at fault.
  const Case cases[] = {
      {"blank name", profile("  "), "project name is required"},
      {"context over the limit", profile("Beta", std::string(8001, 'x')),
       "Beta context must be at most 8000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save(Object{{"profiles", Array{c.profile}}}), rejection(c.error)) << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
  // The limit itself is still allowed: 8000 characters pass where 8001 were refused above.
  const auto at_limit = save(Object{{"profiles", Array{profile("Beta", std::string(8000, 'x'))}}});
  EXPECT_FALSE(at_limit.rejected) << at_limit.value.dump();
}

// Two kinds of unexpected input are told apart: an unknown key such as `theme` is dropped and the
// save goes on, while a known key with a value of the wrong type refuses the whole call before the
// file is touched.
TEST_F(DeveloperCommands, TheSettingsArgumentIgnoresOtherKeysButMustFitItsRecord) {
  const auto saved = save(Object{{"theme", "dark"}, {"enabled", true}});
  ASSERT_FALSE(saved.rejected) << saved.value.dump();
  EXPECT_EQ(saved.value.find("settings")->find("enabled")->dump(), "true");

  const auto before = file_bytes();
  const auto wrong = save(Object{{"enabled", "yes"}});
  ASSERT_TRUE(wrong.rejected);
  ASSERT_TRUE(wrong.value.as_string());
  EXPECT_TRUE(wrong.value.as_string()->starts_with("invalid args `settings` for command `developer_save_settings`: "))
      << wrong.value.dump();
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(DeveloperCommands, ANewProfileGetsAnIdThatTheStoredSettingsKeep) {
  const auto saved = save(Object{{"profiles", Array{profile("Gamma")}}});
  ASSERT_FALSE(saved.rejected) << saved.value.dump();
  // `id` points into `saved.value`, so `saved` has to stay alive and unchanged until the last
  // comparison.
  const Value* id = saved.value.find("settings")->find("profiles")->get_array()->at(0).find("id");
  ASSERT_TRUE(id && id->as_string());
  EXPECT_FALSE(id->as_string()->empty());
  const auto got = call("developer_get_settings");
  // Reading the settings again must give the same id; one made afresh at each read would differ
  // from the saved one.
  EXPECT_EQ(got.value.find("settings")->find("profiles")->get_array()->at(0).find("id")->dump(), id->dump());
}

// The mode is on and the transcript contains the profile's name, so the profile's own `enabled`
// flag is the one thing that keeps it from matching. The answer is a normal "none" outcome, not a
// rejection.
TEST_F(DeveloperCommands, ATrialMatchWithoutAnEnabledProfileFindsNoProject) {
  Value off = profile("Alpha");
  off["enabled"] = false;
  ASSERT_FALSE(save(Object{{"enabled", true}, {"profiles", Array{off}}}).rejected);
  EXPECT_EQ(call("developer_match_context", Object{{"transcript", "alpha is broken"}}).value.dump(),
            R"({"outcome":"none","label":"No Project Context","project":null,"candidates":[]})");
}

// The steps build on one another. With the mode off, begin is rejected even when idle. With the
// mode on but the phase `processing`, begin and end answer null and leave the link alone. Only
// then does an idle begin reach the link.
TEST_F(DeveloperCommands, TheReportStartsOnlyWithTheModeOnAndWhileIdle) {
  set_phase(AppPhase::idle);
  EXPECT_EQ(call("developer_problem_begin"),
            rejection("Developer Problem Command is disabled in Settings → Developer"));
  EXPECT_EQ(link->calls(), std::vector<std::string>{});

  ASSERT_FALSE(save(Object{{"enabled", true}}).rejected);
  set_phase(AppPhase::processing);
  EXPECT_EQ(call("developer_problem_begin"), kNull);
  EXPECT_EQ(call("developer_problem_end"), kNull);
  EXPECT_EQ(link->calls(), std::vector<std::string>{});
  set_phase(AppPhase::idle);
  EXPECT_EQ(call("developer_problem_begin"), kNull);
  // The link has to be armed before recording begins, so the order of the two entries is part of
  // the check.
  EXPECT_EQ(link->calls(), (std::vector<std::string>{"arm developer_problem", "begin"}));
  set_phase(AppPhase::recording);
  EXPECT_EQ(call("developer_problem_end"), kNull);
  // The list grows over the whole test; the end command adds just "finish" to the earlier two
  // calls.
  EXPECT_EQ(link->calls(), (std::vector<std::string>{"arm developer_problem", "begin", "finish"}));
}

TEST_F(DeveloperCommands, AParkedReportCanBeChosenForFiveMinutesOnly) {
  // Five minutes are 300,000 ms. A report one millisecond older is expired, while one of exactly
  // 300,000 ms, parked further down, can still be chosen.
  park(300'001);
  EXPECT_EQ(call("developer_problem_choose_project", Object{{"projectId", "p1"}}),
            rejection("pending problem command expired — please record again"));
  // An expired report is removed as well as refused, so a later choice can't find it.
  EXPECT_EQ(*pending->problem.lock(), std::nullopt);

  park(300'000);
  EXPECT_EQ(call("developer_problem_choose_project", Object{{"projectId", "p2"}}), kNull);
  // The slot is already empty when the command has answered, whatever becomes of the solve that
  // follows.
  EXPECT_EQ(*pending->problem.lock(), std::nullopt);
  // The solve runs as a task; with no backend service started it reports that as the pipeline's error.
  const auto until = std::chrono::steady_clock::now() + shell::testing::kRealBound;
  while (link->calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(link->calls(), std::vector<std::string>{"pipeline_error backend not started"});
}

TEST_F(DeveloperCommands, AWrongChoiceUsesTheReportUp) {
  park(0);
  // The id has a leading space and is compared as it stands, so " p1" does not match the candidate
  // "p1".
  EXPECT_EQ(call("developer_problem_choose_project", Object{{"projectId", " p1"}}),
            rejection("project is not a pending candidate"));
  // The right id comes too late: the failed choice took the report out, and the user has to record
  // again.
  EXPECT_EQ(call("developer_problem_choose_project", Object{{"projectId", "p1"}}),
            rejection("no pending problem command"));
}

TEST_F(DeveloperCommands, DismissTellsThePagesEvenWithNothingParked) {
  for (bool parked : {false, true}) {
    if (parked) park(0);
    // Counted anew in each round, so the check below asks for exactly one new event per dismiss,
    // with or without a parked report.
    const std::size_t before = fx.shell->emitted().size();
    EXPECT_EQ(call("developer_problem_dismiss"), kNull);
    EXPECT_EQ(*pending->problem.lock(), std::nullopt);
    const auto events = fx.shell->emitted();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "voice-output");
    EXPECT_EQ(events.back().payload.find("message")->dump(), "\"Problem command cancelled\"");
    EXPECT_EQ(events.back().payload.find("status")->dump(), "\"manual_paste\"");
  }
}

}  // namespace
}  // namespace hesk::commands
