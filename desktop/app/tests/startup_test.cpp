// Start-up: the diagnostics endpoint table, the build on the recording shell (failure and
// success), the context thread, the plugins around the set-up step and the second launch.
#include "desktop/app/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/app/endpoint.h"
#include "desktop/app/managed_states.h"
#include "desktop/app/second_instance.h"
#include "desktop/app/speaker_suppression.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "desktop/shell/tray/tray_menu.h"
#include "platform/shell/fake/recording_shell.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::config {
// Drives start-up piece by piece and as a whole, on a shell that records instead of drawing. The
// whole-run tests hand build_and_run a ProgramParts whose shell, process end and standard error
// are recorders kept in one fixture, then read back what was logged, reported, written and
// emitted. Tests that need the event loop append a last set-up action, which hooks the run events
// and exits the shell on ready; that exit is what lets the run return. The remaining tests call
// single steps directly: the endpoint choice, the state table, the context thread and the plugin
// step.
AssetTable app_fixture_assets();
}  // namespace hesk::config

namespace hesk::app {
namespace {

using platform::fake::Facilities;
using platform::fake::RecordingShell;
using support::log::Level;

TEST(DiagnosticsEndpoint, TakesTheFirstPresentVariableThenTheBuiltInAddressWithoutTrailingSlashes) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this value can be set in the
  // environment but not read as text.
  const std::string not_unicode = "https://diag.example/\xff\xfe";
  struct Case {
    const char* name;
    std::optional<std::string> diagnostics;
    std::optional<std::string> control_plane;
    std::string built_in;
    std::string expected;
  };
  // Presence decides, not content: "///" is present, is stripped to "" and stays the answer
  // although a built-in address exists. Only an absent or unreadable variable passes the choice on
  // to the next source.
  const Case cases[] = {
      {"first variable wins", "https://diag.example/", "https://cp.example", "https://cloud.example",
       "https://diag.example"},
      {"an empty first variable is used as it is", "", "https://cp.example", "https://cloud.example", ""},
      {"second variable, three slashes stripped", std::nullopt, "https://cp.example///", "https://cloud.example",
       "https://cp.example"},
      {"invalid Unicode counts as absent", not_unicode, "https://cp.example", "", "https://cp.example"},
      {"both invalid: the built-in address", not_unicode, not_unicode, "https://cloud.example/",
       "https://cloud.example"},
      {"nothing anywhere", std::nullopt, std::nullopt, "", ""},
      {"only slashes", "///", std::nullopt, "https://cloud.example", ""},
  };
  for (const Case& c : cases) {
    // A fresh environment for each row keeps one row's variables out of the next; nullopt leaves a
    // variable unset, while "" sets it to an empty value.
    support::Env env = support::Env::hermetic();
    if (c.diagnostics) env.set(std::string(kDiagnosticsUrlVariable), *c.diagnostics);
    if (c.control_plane) env.set(std::string(kControlPlaneUrlVariable), *c.control_plane);
    EXPECT_EQ(diagnostics_endpoint(env, c.built_in), c.expected) << c.name;
  }
  EXPECT_EQ(built_in_cloud_base(), "") << "a default build names no cloud service";
}

// One call of the diagnostic sink. The type is copied into a string because the sink receives only
// a view, whose text need not outlive the call.
struct Report {
  std::string type;
  core::DiagnosticSeverity severity;
  support::json::Value context;
};

// Holds the recorders and everything the set-up actions point to. The actions and parts made here
// keep raw pointers to members, so they must not be run after the fixture is gone.
class StartupOnRecordingShell : public ::testing::Test {
 protected:
  // The sink belongs to the process, not to the fixture, and it captures this; the destructor has
  // to take it out again.
  StartupOnRecordingShell() {
    shell::replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity severity, support::json::Value context) {
          // Start-up also runs threads of its own, so a report need not come from the test's
          // thread.
          std::lock_guard lock(mutex);
          reports.push_back(Report{std::string(type), severity, std::move(context)});
        });
  }
  // A destructor's body runs before the members are destroyed, so the sink is gone while the mutex
  // and the reports it writes to still exist.
  ~StartupOnRecordingShell() override { shell::replace_diagnostic_sink_for_tests(nullptr); }

  // The usual parts for a run with the given set-up actions. A test may still replace single parts
  // before the run, as the successful build does with make_shell and connect_services.
  ProgramParts parts(std::vector<SetupAction> setup) {
    ProgramParts p;
    p.make_context = [] { return config::build_app_context(config::app_fixture_assets()); };
    p.make_shell = [this](config::AppContext context) -> support::Result<std::optional<BuiltShell>> {
      // Noted before the shell is handed over, so a test can tell that the finished context got as
      // far as the shell's construction, even when a later step fails.
      context_product = context.config.product_name;
      BuiltShell built;
      built.shell = shell;
      built.announce = [this] { announced = true; };
      // A shell that was never told to exit yields -1, which cannot be mistaken for the 0 or 7 the
      // tests exit with.
      built.exit_status = [this] { return shell->exit_code().value_or(-1); };
      return std::optional<BuiltShell>(std::move(built));
    };
    p.setup = std::move(setup);
    p.write_stderr = [this](std::string_view text) { standard_error += text; };
    p.watch_exit_signals = false;
    p.exit.folders = &folders;
    // Records the status where the program would end the process; control therefore comes back
    // from build_and_run and the test can go on to its checks.
    p.exit.end_process = [this](int status) { ended_with.push_back(status); };
    // A copy the meeting-recovery thread owns: it may still run once the test is over.
    p.meeting_folders = std::make_shared<core::FixedFolderProvider>(folders);
    return p;
  }

  // The program's actions with a backend step that touches no process or file of this machine:
  // an external backend that is there at once (or, with `backend_fails`, one that cannot start).
  std::vector<SetupAction> hermetic_actions(bool backend_fails = false) {
    // The guard and the launch settings get hermetic environments, so variables set on this
    // machine cannot change which backend or sidecar path is taken.
    shell::BackendGuardServices backend;
    auto env = std::make_shared<support::Env>(support::Env::hermetic());
    env->set("HESK_EXTERNAL_BACKEND_URL", "http://127.0.0.1:9");
    backend.env = env;
    // A pointer to the fixture's member, like the keyboard hook below: the returned actions are
    // valid only as long as the fixture.
    backend.folders = &folders;
    // backend_fails is captured by value because the function runs during set-up, long after this
    // call has returned.
    backend.start = [backend_fails]() -> support::Result<backend_client::BackendHandle> {
      if (backend_fails) return std::unexpected(std::string("tolvane-backend binary not found"));
      return backend_client::BackendHandle::external("http://127.0.0.1:9", "secret");
    };
    // Nothing listens for the test at the backend's address, so the follow-up work after a start
    // is replaced by nothing.
    backend.after_start = [](const shell::AppHandle&, const backend_client::BackendEndpoint&) {};
    SetupLaunch launch;
    launch.notch.env = support::Env::hermetic();
    launch.keyboard_hook = &keyboard_hook;
    return setup_actions(std::move(backend), std::move(launch));
  }

  // Declared first, so it is constructed before the other members and destroyed after them; what
  // they log in between is still recorded.
  support::log::testing::ScopedRecordingLogger logs;
  hotkey::KeyboardHook keyboard_hook;  // the set-up's callbacks go here, not to the process's hook
  core::testing::TempFolder temp;
  // Reads temp.path(), so it must stay declared after temp: members are initialised in the order
  // of their declaration. The function runs at once and leaves only the local app-data folder
  // changed.
  core::FixedFolderProvider folders = [this] {
    core::FixedFolderProvider fixed;
    fixed.local_app_data_folder = temp.path();
    return fixed;
  }();
  // A list and not a single value, so that ending the process twice would show up as two entries.
  std::vector<int> ended_with;
  // Shared with the BuiltShell, which gets a copy of the pointer; the tests can still question the
  // same shell once the run has let go of its own.
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::mutex mutex;
  std::vector<Report> reports;
  std::string standard_error;
  std::string context_product;
  bool announced = false;
};

// The first action returns an error and the second only sets a flag, so the flag shows whether
// set-up stops at the first error.
TEST_F(StartupOnRecordingShell, AFailingSetUpStepIsLoggedReportedAndWrittenAndNoLoopRuns) {
  bool later_ran = false;
  int status = build_and_run(parts({
      {"tray",
       [](const shell::AppHandle&) -> support::Result<void> {
         return std::unexpected(std::string("tray menu could not be built"));
       }},
      {"after",
       [&](const shell::AppHandle&) -> support::Result<void> {
         later_ran = true;
         return {};
       }},
  }));

  // A failed build still returns 0. The failure shows in the log, the report and standard error,
  // not in the status.
  EXPECT_EQ(status, 0);
  const std::string sentence = "[main] failed to build Tolvane desktop: tray menu could not be built";
  EXPECT_EQ(logs.sink().count(Level::Error, sentence), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, "desktop.build_failed");
  EXPECT_EQ(reports[0].severity, core::DiagnosticSeverity::Fatal);
  // The report carries the bare error, whereas the log and standard error carry it behind the
  // "[main] failed to build" sentence.
  EXPECT_EQ(reports[0].context.dump(), R"({"error":"tray menu could not be built"})");
  EXPECT_EQ(standard_error, sentence + "\n");
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(announced);
  for (const std::string& entry : shell->log_of("app")) EXPECT_NE(entry, "app: run") << "the event loop started";
  EXPECT_EQ(context_product, "Tolvane") << "the context reached the build";
}

TEST_F(StartupOnRecordingShell, AFailingWindowIsABuildFailureToo) {
  // Makes the recording shell refuse the build of the window labelled main, so the error arises
  // inside one of the program's own actions and its text must come through unchanged.
  shell->fail("window main", "build", "no display");
  EXPECT_EQ(build_and_run(parts(hermetic_actions())), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, "desktop.build_failed");
  EXPECT_EQ(standard_error, "[main] failed to build Tolvane desktop: no display\n");
}

TEST_F(StartupOnRecordingShell, ASuccessfulBuildRegistersTheStatesRunsTheSetUpAndThenTheLoop) {
  std::vector<std::string> order;
  bool states_there = false;
  auto setup = hermetic_actions();
  // Appended last, so the probe runs after all of the program's own actions have succeeded.
  setup.push_back({"probe", [&](const shell::AppHandle& app) -> support::Result<void> {
                     order.push_back("setup");
                     // Looked up during set-up and kept in a flag, because the check is about the
                     // moment: the states must be there already when the actions run.
                     states_there = app.try_state<backend_client::BackendState>() &&
                                    app.try_state<backend_client::BackendHandleState>();
                     // The loop's first event ends the run, as a quit at once would.
                     platform::Shell* loop = &app.shell();
                     // Registered during set-up, before the loop starts, so the ready event cannot
                     // be missed.
                     loop->on_run_event([&order, loop](platform::RunEvent& event) {
                       if (event.kind() == platform::RunEvent::Kind::ready) {
                         order.push_back("ready");
                         // An unusual status, so that getting 7 back from build_and_run proves it
                         // came from the shell's exit code and is neither the 0 of a failed build
                         // nor the -1 fallback.
                         loop->exit(7);
                       }
                     });
                     return {};
                   }});
  ProgramParts p = parts(std::move(setup));
  // A copy of the original function is needed first; the wrapper assigned to p.make_shell would
  // otherwise end up calling itself.
  auto inner = p.make_shell;
  p.make_shell = [&, inner](config::AppContext context) {
    order.push_back("shell");
    return inner(std::move(context));
  };
  // Returning no services is allowed: the build goes on to the set-up step without them.
  p.connect_services = [&]() -> std::shared_ptr<StartupServices> {
    order.push_back("services");
    return nullptr;
  };
  EXPECT_EQ(build_and_run(std::move(p)), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"shell", "services", "setup", "ready"}));
  // The program's own run-event handler: Ready brought the main window to the front, Exit ran the
  // sequence; the set-up step gave the main window its close handler.
  auto main_log = shell->log_of("window main");
  EXPECT_NE(std::find(main_log.begin(), main_log.end(), "window main: set_focus"), main_log.end());
  ASSERT_TRUE(shell->window_state("main"));
  EXPECT_EQ(shell->window_state("main")->close_handlers, 1u);
  // The exit sequence ran exactly once, and it ends the process with 0 even though the shell's own
  // exit code is 7.
  EXPECT_EQ(ended_with, std::vector<int>{0});
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[main] shutdown cleanup complete — exiting process"));
  EXPECT_TRUE(states_there) << "states are registered before the set-up step";
  EXPECT_TRUE(announced);
  // The counterpart of the failure tests: a build that succeeds leaves neither a diagnostic report
  // nor a line on standard error.
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(standard_error.empty()) << standard_error;
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "status-bar", "meeting-pill"}));
  // No platform layers: neither the accessibility bus nor a display was found.
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[perm] Accessibility=false InputMonitoring=false"));
  EXPECT_TRUE(logs.sink().contains(Level::Info,
                                   "[status-bar] startup preload scheduled — HUD will be created hidden after ready"));
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[meeting-pill]")) << "the pill existed already";
}

TEST(SetUpStep, TheActionsComeInTheProgramsOrder) {
  std::vector<std::string_view> names;
  // The whole list is compared, so adding, dropping, renaming or moving an action fails here until
  // the expected order is changed with it.
  for (const SetupAction& action : setup_actions()) names.push_back(action.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"meeting_recovery", "launch_at_login", "deep_link_listener", "startup_token",
                                           "deep_link_schemes", "permissions", "backend", "tray", "main_window",
                                           "notch_sidecar", "status_bar", "frontend_listeners", "meeting_pill",
                                           "stuck_watchdog", "chaos_soak", "keyboard_hook"}));
}

// Runs the status_bar action alone, first suppressed and then not, against one logger. The absence
// has to be checked between the two runs, because the second one writes the very line the first
// must leave out.
TEST(SetUpStep, ARunningSidecarTakesThePillsPlaceSoTheStatusBarLineIsLeftOut) {
  support::log::testing::ScopedRecordingLogger logs;
  shell::testing::AppFixture fixture;
  const std::vector<SetupAction> actions = setup_actions();
  auto status_bar = std::find_if(actions.begin(), actions.end(), [](auto& a) { return a.name == "status_bar"; });
  // Stops the test before the iterator is dereferenced, should no action have this name.
  ASSERT_NE(status_bar, actions.end());
  // The flag is set through a free function and belongs to no fixture, so it outlives this test
  // unless it is put back to false, as the second half does.
  shell::set_status_bar_suppressed(true);
  ASSERT_TRUE(status_bar->run(fixture.app));
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[status-bar] startup preload scheduled"));
  shell::set_status_bar_suppressed(false);
  ASSERT_TRUE(status_bar->run(fixture.app));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[status-bar] startup preload scheduled"));
}

TEST_F(StartupOnRecordingShell, TheSetUpStepRegistersTheSchemeStartsRecoveryAndListensForTheFrontEnd) {
  // The recovery's sweep removes a meeting folder that holds nothing.
  const std::filesystem::path empty_meeting = temp.path() / "Glossmere" / "meetings" / "empty-meeting";
  // Must exist before the run, because meeting recovery is the first of the set-up actions.
  std::filesystem::create_directories(empty_meeting);
  auto setup = hermetic_actions();
  setup.push_back({"probe", [&](const shell::AppHandle& app) -> support::Result<void> {
                     platform::Shell* loop = &app.shell();
                     loop->on_run_event([this, loop](platform::RunEvent& event) {
                       if (event.kind() != platform::RunEvent::Kind::ready) return;
                       // The status-bar page reports itself loaded while the program runs.
                       shell->page_emit("status-bar", "frontend-ready", support::json::Value());
                       // Comes after the page's event, so that event is delivered while the
                       // listeners and the loop are still in place.
                       loop->exit(0);
                     });
                     return {};
                   }});
  EXPECT_EQ(build_and_run(parts(std::move(setup))), 0);
  EXPECT_EQ(shell->registered_schemes(), std::vector<std::string>{"tolvane"});
  // Recovery works on its own thread, which may still be busy when build_and_run returns. The loop
  // ends as soon as the folder is gone; the 20 seconds are only a limit for a failing run, and the
  // check after the loop gives the verdict.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(empty_meeting) && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(std::filesystem::exists(empty_meeting)) << "the meeting-recovery thread ran";
  EXPECT_TRUE(logs.sink().contains(Level::Debug, "[status-bar] frontend-ready received"));
}

// Unlike a tray or window error, a backend that cannot start does not end the set-up: it is
// logged, and the actions after it still run.
TEST_F(StartupOnRecordingShell, AFailedBackendStartStillSetsUpTheTrayListenersPillAndKeyboardCallbacks) {
  bool resynced = false;
  auto setup = hermetic_actions(/*backend_fails=*/true);
  setup.push_back({"probe", [&](const shell::AppHandle& app) -> support::Result<void> {
                     platform::Shell* loop = &app.shell();
                     loop->on_run_event([&, loop](platform::RunEvent& event) {
                       if (event.kind() != platform::RunEvent::Kind::ready) return;
                       shell->page_emit("status-bar", "frontend-ready", support::json::Value());
                       // The resync event answers the page's frontend-ready, so finding it among
                       // the emitted events shows that the listener was registered and ran. It is
                       // looked for at once, before the exit.
                       for (auto& emitted : shell->emitted())
                         resynced = resynced || emitted.name == "status-bar-resync";
                       loop->exit(0);
                     });
                     return {};
                   }});
  EXPECT_EQ(build_and_run(parts(std::move(setup))), 0);
  EXPECT_TRUE(logs.sink().contains(Level::Error, "[main] failed to spawn backend"));
  EXPECT_TRUE(shell->tray_state(shell::kTrayId).has_value());
  EXPECT_TRUE(resynced) << "the front-end listeners are registered";
  EXPECT_TRUE(shell->window_state("meeting-pill").has_value());
  // Each slot keeps its first callback: set-up's are there, so these are refused.
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::RECORD_PRESS_CB, [] {}));
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::RECORD_RELEASE_CB, [] {}));
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::LONG_DICTATION_CB, [] {}));
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::SHORTCUT_CB, [](std::uint8_t) {}));
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::PASTE_CB, [] {}));
  EXPECT_FALSE(keyboard_hook.set_hotkey_callback(hotkey::HUD_SHORTCUT_CB, [](hotkey::HudShortcut) {}));
}

TEST(SpeechModels, AMachineWithoutLocalModelsIsToldInOneLine) {
  support::log::testing::ScopedRecordingLogger logs;
  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
  // Both folders lead to the empty temporary one, so models installed on this machine cannot be
  // found and silence the line.
  folders.local_app_data_folder = temp.path();
  folders.profile_folder = temp.path();
  say_missing_speech_models(folders);
  EXPECT_EQ(logs.sink().count(Level::Info, "[stt] no local speech model is installed in " +
                                               (temp.path() / "Glossmere" / "models").string()),
            1u);
  // The count above shows that the sentence came once; this one shows that nothing else was logged
  // beside it.
  EXPECT_EQ(logs.sink().events().size(), 1u);
}

TEST(ManagedStates, EachIsRegisteredOnceWithTheStartupHandle) {
  support::ManagedState states;
  StartupHandles handles = make_startup_handles();
  ASSERT_TRUE(register_managed_states(states, handles));
  // Compares pointers: the registry must hold the very object of the start-up handle, not an equal
  // copy, or the two sides would see different state.
  EXPECT_EQ(states.try_state<shell::SharedApp>(), handles.shared_app);
  EXPECT_EQ(states.try_state<backend_client::BackendState>(), handles.backend);
  EXPECT_TRUE(states.try_state<backend_client::BackendHandleState>());
  EXPECT_TRUE(states.try_state<shell::TrayCache>());
  EXPECT_TRUE(states.try_state<shell::StatusBarInteractive>());
  auto engine = states.try_state<meeting::MeetingEngineState>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(meeting::meeting_engine_status(*engine), meeting::MeetingEngineStatus{}) << "the idle record";
  // The first row is the first refused.
  auto again = register_managed_states(states, handles);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("SharedApp"), std::string::npos) << again.error();
}

// The program's table of managed states, row by row in its order.
template <class... Rows>
struct StateTable {
  // The pack expands in the order of the template arguments, so entry i here and entry i of
  // present() speak of the same row. The names are formed as in the registration's error text,
  // which the test compares in full.
  static std::vector<std::string> names() { return {support::readable_type_name(typeid(Rows))...}; }
  static std::vector<bool> present(const support::ManagedState& states) { return {states.is_managed<Rows>()...}; }
  // Puts an object of row `row` in first, so the registration meets it there.
  static void occupy(support::ManagedState& states, std::size_t row) {
    // The comma fold goes through the rows from left to right and raises the counter at each, so
    // just one matches: with row 2 the counter passes 0 and 1, and the third type is created.
    // Every row type must be default-constructible for this.
    std::size_t at = 0;
    ((at++ == row ? (void)states.manage(std::make_shared<Rows>()) : void()), ...);
  }
};

using ProgramStates =
    StateTable<shell::SharedApp, backend_client::BackendState, backend_client::BackendHandleState,
               shell::EditWatcherState, dictation::EditTargetState, dictation::ScreenContextState,
               shell::RecordingRouteState, assistant::PendingProblemState, assistant::KeloState,
               shell::PerformanceState, shell::TrayCache, shell::LatestResult, shell::LastActionState,
               shell::LastFailedVoiceActionState, shell::HotPathCache, shell::StatusBarHideGen,
               shell::RecordingSessionState, shell::StatusBarPersistentHold, shell::StatusBarPlacementActive,
               shell::StatusBarInteractive, shell::MeetingModeState, meeting::MeetingEngineState,
               speaker_suppression::SpeakerSuppressionGuard, shell::LongDictationState>;

TEST(ManagedStates, EveryRowOfTheTableIsRegisteredInItsPlace) {
  const std::vector<std::string> names = ProgramStates::names();
  // A guard on the list itself: a row added to or removed from ProgramStates has to be matched by
  // a change of this number.
  ASSERT_EQ(names.size(), 24u);
  {
    support::ManagedState states;
    ASSERT_TRUE(register_managed_states(states, make_startup_handles()));
    EXPECT_EQ(ProgramStates::present(states), std::vector<bool>(names.size(), true));
    EXPECT_EQ(*states.state<dictation::EditTargetState>()->pid.lock(), std::nullopt) << "no target process";
    EXPECT_EQ(*states.state<dictation::ScreenContextState>()->text.lock(), std::nullopt) << "no captured text";
  }
  // A row already taken stops the registration there: the rows before it are in, none after it,
  // which holds for every row only when each comes in its own place.
  for (std::size_t row = 0; row < names.size(); ++row) {
    // A new registry for each row, because an occupied place cannot be freed again for the next
    // round.
    support::ManagedState states;
    ProgramStates::occupy(states, row);
    auto registered = register_managed_states(states, make_startup_handles());
    ASSERT_FALSE(registered) << names[row];
    EXPECT_EQ(registered.error(), fmt::format("state {} is registered twice", names[row]));
    std::vector<bool> expected(names.size(), false);
    // Row + 1 entries are set because the occupied row counts as present too. With row 2, the two
    // rows before it were registered, the third was put in by occupy(), and the other 21 must be
    // missing.
    std::fill_n(expected.begin(), row + 1, true);
    EXPECT_EQ(ProgramStates::present(states), expected) << "row " << row + 1 << ", " << names[row];
  }
}

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  // The builder writes name and the flag by reference from the other thread; construct_context
  // returns the finished context, so both are settled when they are read below.
  std::string name;
  bool deep_frame_fitted = false;
  config::AppContext context = construct_context(
      [&] {
        name = support::current_thread_name();
        // Well past a default 8 MiB main thread's margin on some systems, within this one's.
        volatile char frame[6 << 20];
        // Touching both ends makes the thread's stack really span the 6 MiB, and volatile keeps
        // the compiler from dropping the writes. A stack that is too small would crash here;
        // otherwise 1 + 2 gives 3.
        frame[0] = 1;
        frame[sizeof frame - 1] = 2;
        deep_frame_fitted = frame[0] + frame[sizeof frame - 1] == 3;
        return config::build_app_context(config::app_fixture_assets());
      },
      write_to_stderr);
  EXPECT_EQ(name, "app-context");
  EXPECT_TRUE(deep_frame_fitted);
  EXPECT_EQ(context.config.product_name, "Tolvane");
}

// The panic's own report (the hook chain's) comes first; the program then says it in one line of
// its own and ends.
TEST(ContextThreadDeathTest, APanickingContextEndsTheProcessWith101AfterOneLineOfItsOwn) {
  // The code under test starts a thread, and a plain fork is unreliable once threads exist; this
  // style runs the test program afresh for the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern pins the order and the end of the output: the panic's text closes one line, the
  // program's own sentence is the next, and the $ lets nothing follow it.
  EXPECT_EXIT(construct_context([]() -> config::AppContext { support::panic("embedded configuration is corrupt"); },
                                write_to_stderr),
              ::testing::ExitedWithCode(101),
              "corrupt\n\\[main\\] the generated application context panicked during creation\n$");
}

TEST(Plugins, MissingFacilitiesAreEachSaidInOneLineAndTheSetUpStepStillRuns) {
  support::log::testing::ScopedRecordingLogger logs;
  // All six facilities are switched off, one for each of the six lines expected below.
  shell::testing::AppFixture fixture(Facilities{false, false, false, false, false, false});
  bool ran = false;
  // A missing facility is no error: the call still succeeds, and the probe shows that the actions
  // were reached.
  ASSERT_TRUE(
      initialise_plugins_and_setup(fixture.app, {{"probe", [&](const shell::AppHandle&) -> support::Result<void> {
                                                    ran = true;
                                                    return {};
                                                  }}}));
  EXPECT_TRUE(ran);
  for (const char* facility : {"start-at-login facility", "single-instance facility", "deep-link facility",
                               "notification facility", "updater", "process facility"}) {
    // Counts exactly one line, so a facility that is needed in several places must still be
    // reported a single time.
    EXPECT_EQ(logs.sink().count(Level::Info, std::string("[main] the shell offers no ") + facility), 1u) << facility;
  }
}

TEST(SecondInstance, HandsTheLinksToTheDeepLinkFacilityAndBringsTheMainWindowForward) {
  shell::testing::AppFixture fixture;
  ASSERT_TRUE(fixture.shell->deep_link()->register_scheme("tolvane"));
  auto main = fixture.shell->build_window(platform::WindowBuilder("main", "index.html"));
  ASSERT_TRUE(main);
  // Minimised and hidden first, so that the visible and not-minimised checks below can pass only
  // if the hand-over changed the window.
  ASSERT_TRUE((*main)->minimise());
  ASSERT_TRUE((*main)->hide());
  std::vector<std::vector<std::string>> opened;
  // Keeps one inner list for each call, so the comparison checks both how often links were
  // delivered and which ones.
  fixture.shell->deep_link()->on_open_url([&](const std::vector<std::string>& urls) { opened.push_back(urls); });
  // Has to come before the second launch, since this step connects the single-instance facility to
  // the handler. The empty list leaves out the set-up actions, which the test does not need.
  ASSERT_TRUE(initialise_plugins_and_setup(fixture.app, {}));

  ASSERT_TRUE(fixture.shell->launch_second_instance({"hesk_desktop", "tolvane://auth/callback?code=1", "--x"}, "/"));
  // One delivery with one link: the program name and the --x option among the arguments are not
  // passed on.
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"tolvane://auth/callback?code=1"}}));
  auto state = fixture.shell->window_state("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->minimised);
  EXPECT_TRUE(state->focused);

  // Without a main window the hand-over still completes.
  ASSERT_TRUE(fixture.shell->remove_window("main"));
  EXPECT_TRUE(fixture.shell->launch_second_instance({"hesk_desktop"}, "/"));
}

TEST(SecondInstance, ASignInCallbackAmongTheArgumentsDeliversItsTokenToAWaitingSignIn) {
  shell::testing::AppFixture fixture;
  auto gate = std::make_shared<shell::EnterpriseSignInGate>();
  // The handler finds the gate through the managed states; the test keeps its own pointer to open
  // the same gate later.
  ASSERT_TRUE(fixture.states->manage(gate));
  ASSERT_TRUE(initialise_plugins_and_setup(fixture.app, {}));
  // Reads all events emitted so far, not just the newest, so a token delivered at the wrong time
  // stays visible in later checks.
  auto tokens = [&] {
    std::vector<support::json::Value> found;
    for (auto& event : fixture.shell->emitted()) {
      if (event.name == "enterprise-oauth-token") found.push_back(event.payload["token"]);
    }
    return found;
  };
  ASSERT_TRUE(fixture.shell->launch_second_instance({"hesk_desktop", "tolvane://auth/callback?token=t1"}, "/"));
  EXPECT_TRUE(tokens().empty()) << "no sign-in was waiting";
  gate->open();
  ASSERT_TRUE(fixture.shell->launch_second_instance({"hesk_desktop", "tolvane://auth/callback?token=t2"}, "/"));
  // Only t2 may be there: the token that came while the gate was closed was dropped, not stored
  // and delivered once the gate opened.
  EXPECT_EQ(tokens(), std::vector<support::json::Value>{support::json::Value("t2")});
}

}  // namespace
}  // namespace hesk::app
