// Fault injection: its switches, what each kind does and answers, the orphan it plants as the
// start-up recovery meets it, and the soak rotation on the manual clock.

#include "desktop/shell/watchdog/fault_injection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/tests/file_text.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/watchdog/stuck_watchdog.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::Level;
using testing::kRealBound;

// Only the test of the disabled state walks this list. A new kind has to be added here as well as
// to the table of answers, or its refusal goes unchecked.
const char* const kKinds[] = {"main_panic",   "pipeline_panic", "stick_processing",
                              "plant_orphan", "drop_hud",       "emit_diag"};

class FaultInjectionTest : public testing::ShellStateTest {
 protected:
  // The in-progress take and the diagnostic sink are reached without an object and outlive a
  // single test, so each test begins by resetting the one and replacing the other.
  FaultInjectionTest() {
    reset_in_progress_for_tests();
    fx.states->manage(latest);
    // Each report becomes one line of type, severity number and context JSON, for example:
    // chaos.test_event 0 {"note":"..."}. The lock lets a report arrive from another thread while
    // the test reads the list.
    replace_diagnostic_sink_for_tests([this](std::string_view type, core::DiagnosticSeverity severity,
                                             support::json::Value context) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(std::string(type) + " " + std::to_string(static_cast<int>(severity)) + " " + context.dump());
    });
  }
  // The sink captures this fixture, so it has to go before the list and mutex it writes to are
  // destroyed. A destructor's body runs before its members are torn down, which gives that order.
  ~FaultInjectionTest() override {
    replace_diagnostic_sink_for_tests(nullptr);
    reset_in_progress_for_tests();
  }

  // Returns a copy made under the lock, so the caller can examine it while further reports arrive.
  std::vector<std::string> reported() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }
  // The lock is a temporary that ends with the statement, so the record is free again when the
  // caller goes on.
  AppPhase phase() { return shared->record.lock()->phase; }
  std::string trail() { return recent_breadcrumbs().dump(); }
  fs::path pcm_path() { return in_progress_pcm_path(recovery_app_data(fx.app)); }
  fs::path json_path() { return in_progress_json_path(recovery_app_data(fx.app)); }

  // Made by its initializer and so before the constructor body, which hands it to the managed
  // states.
  std::shared_ptr<LatestResult> latest = std::make_shared<LatestResult>();
  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

TEST_F(FaultInjectionTest, TheSwitchesReadAsDocumented) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  // Only "1" and "true" count, the latter in any letter case. Spaces are not trimmed, so " 1" and
  // "true " leave the switch off.
  const Case chaos[] = {{nullptr, false}, {"1", true},    {"true", true}, {"TRUE", true},   {"tRuE", true},
                        {"0", false},     {"yes", false}, {" 1", false},  {"true ", false}, {"", false}};
  for (const Case& c : chaos) {
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("TOLVANE_CHAOS", c.value);
    EXPECT_EQ(chaos_enabled(env), c.enabled) << (c.value ? c.value : "(unset)");
  }
  struct Interval {
    const char* value;
    std::uint64_t secs;
  };
  // Five is the lowest interval accepted. A 4 gives the default of 20 and is not raised to 5, and
  // the same default replaces text, an empty value and a negative number.
  const Interval intervals[] = {{nullptr, 20}, {"4", 20}, {"5", 5}, {"60", 60}, {"ten", 20}, {"", 20}, {"-5", 20}};
  for (const Interval& c : intervals) {
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("TOLVANE_CHAOS_INTERVAL", c.value);
    EXPECT_EQ(chaos_interval_secs(env), c.secs) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(FaultInjectionTest, WhileDisabledEveryKindIsRefusedAndNothingHappens) {
  // A value that looks like consent but is not accepted tests more than leaving the variable
  // unset.
  set_env("TOLVANE_CHAOS", "yes");
  for (const char* kind : kKinds) {
    auto answer = inject_chaos_fault(fx.app, kind);
    ASSERT_FALSE(answer.has_value()) << kind;
    EXPECT_EQ(answer.error(), "chaos disabled — relaunch with TOLVANE_CHAOS=1") << kind;
  }
  // The refusal comes before the breadcrumb and the log line, whereas an unknown kind leaves both
  // once the switch is on.
  EXPECT_EQ(trail(), "[]");
  EXPECT_TRUE(logger.sink().events().empty());
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_EQ(fx.shell->fake_main_thread().pending(), 0u);
  EXPECT_TRUE(fx.shell->emitted().empty());
  EXPECT_TRUE(reported().empty());
  EXPECT_FALSE(fs::exists(pcm_path()));
}

TEST_F(FaultInjectionTest, EachKindAnswersWhatToWatchFor) {
  set_env("TOLVANE_CHAOS", "TRUE");
  struct Case {
    const char* kind;
    std::string answer;
  };
  const Case cases[] = {
      {"main_panic", "scheduled main-thread panic — seatbelt should catch it"},
      {"pipeline_panic", "wedged processing + panicked task — watchdog should heal"},
      {"stick_processing", "forced processing state — watchdog should reset to idle"},
      {"plant_orphan", "planted a 3s synthetic orphan — relaunch to verify recovery"},
      {"drop_hud", "hid HUD while active — HUD watchdog should restore it"},
      {"emit_diag", "emitted chaos.test_event — check the diagnostics dashboard"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inject_chaos_fault(fx.app, c.kind), c.answer) << c.kind;
    EXPECT_TRUE(logger.sink().contains(Level::Warn, std::string("[chaos] injecting fault '") + c.kind + "'")) << c.kind;
    EXPECT_NE(trail().find(std::string("chaos:inject:") + c.kind), std::string::npos) << c.kind;
  }
  // main_panic and drop_hud have only posted their callbacks. Running them now empties the queue
  // while the fixture they use still exists.
  fx.shell->fake_main_thread().run_pending();
}

TEST_F(FaultInjectionTest, KindsAreCaseSensitiveAndAnUnknownOneIsStillLoggedAndBreadcrumbed) {
  set_env("TOLVANE_CHAOS", "1");
  for (const char* kind : {"Main_Panic", "", "stick processing"}) {
    // Clears the previous kind's warning, so each check can be met only by its own line.
    logger.sink().clear();
    auto answer = inject_chaos_fault(fx.app, kind);
    ASSERT_FALSE(answer.has_value()) << kind;
    EXPECT_EQ(answer.error(), std::string("unknown chaos kind '") + kind + "'");
    EXPECT_TRUE(logger.sink().contains(Level::Warn, std::string("[chaos] injecting fault '") + kind + "'")) << kind;
    // The trail is not cleared between kinds, so the closing quote matters: without it the empty
    // kind would match the crumb left by Main_Panic.
    EXPECT_NE(trail().find(std::string("\"chaos:inject:") + kind + "\""), std::string::npos) << kind;
  }
  EXPECT_EQ(fx.shell->fake_main_thread().pending(), 0u);
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_TRUE(reported().empty());
}

TEST_F(FaultInjectionTest, AMainThreadPanicIsCaughtByTheGuardAndTheLoopGoesOn) {
  set_env("TOLVANE_CHAOS", "1");
  ASSERT_TRUE(inject_chaos_fault(fx.app, "main_panic").has_value());
  // The call only queues the panic, so it returns its answer before anything is thrown on the
  // loop.
  EXPECT_EQ(fx.shell->fake_main_thread().pending_labels(), (std::vector<std::string>{"chaos.main_panic"}));
  bool later_ran = false;
  // Queued behind the panic, so it runs only if the loop survives the callback before it.
  fx.shell->fake_main_thread().post("later", [&] { later_ran = true; });

  // The callback that panicked counts as run, hence two.
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 2u);
  EXPECT_TRUE(later_ran);
  const auto reports = reported();
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The 2 is the severity number.
  EXPECT_EQ(reports[0].rfind("panic.recovered 2 ", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("chaos.main_panic"), std::string::npos) << reports[0];
  EXPECT_TRUE(logger.sink().contains(
      Level::Error, "[guard] recovered from panic in main-thread callback: chaos.main_panic — app kept alive"));
  EXPECT_NE(trail().find("guard:recovered:chaos.main_panic"), std::string::npos);
}

TEST_F(FaultInjectionTest, APipelinePanicWedgesProcessingAndEndsOnlyItsTask) {
  set_env("TOLVANE_CHAOS", "1");
  ASSERT_TRUE(inject_chaos_fault(fx.app, "pipeline_panic").has_value());
  // No watchdog runs in this test, so the phase stays where the fault left it.
  EXPECT_EQ(phase(), AppPhase::processing);
  // The executor goes on taking work after the task's panic.
  auto next = fx.app.executor().spawn([] { return 7; });
  EXPECT_EQ(next.join(), 7);
}

TEST_F(FaultInjectionTest, StickProcessingTellsOnlyThePagesAndTheWatchdogResetsIt) {
  ASSERT_TRUE(setup_tray(fx.app, shared).has_value());
  // Kept to show that the tray menu still has its old content after the fault, although the pages
  // were told of the change.
  const auto tray_before = fx.shell->tray_state(kTrayId);
  set_env("TOLVANE_CHAOS", "1");
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");

  ASSERT_TRUE(inject_chaos_fault(fx.app, "stick_processing").has_value());
  EXPECT_EQ(phase(), AppPhase::processing);
  const auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app-state");
  EXPECT_EQ(events[0].payload["state"].dump(), R"("processing")");
  EXPECT_EQ(fx.shell->fake_main_thread().pending(), 0u);  // no tray refresh on its way
  EXPECT_EQ(fx.shell->tray_state(kTrayId)->menu, tray_before->menu);
  EXPECT_EQ(trail().find("status_bar:sync"), std::string::npos);
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel).has_value());

  auto watchdog = heal_stuck_states(fx.app, shared);
  // Lets the watchdog make its first tick before the clock moves, so the ticks that follow are
  // counted from a known start.
  ASSERT_TRUE(watchdog->wait_for_ticks(1, kRealBound));
  fx.clock->advance(4s);  // the third tick heals, and waits for its tray refresh
  ASSERT_TRUE(fx.shell->fake_main_thread().wait_for_pending(1, kRealBound));
  // The test thread plays the main thread here. Until it runs the queued refresh the third tick
  // cannot end, and the wait below would time out.
  fx.shell->fake_main_thread().run_pending();
  ASSERT_TRUE(watchdog->wait_for_ticks(3, kRealBound));
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_EQ(fx.shell->emitted().back().name, "app-state");
  EXPECT_EQ(fx.shell->emitted().back().payload["state"].dump(), R"("idle")");
}

TEST_F(FaultInjectionTest, DropHudHidesAnExistingStatusBarAndIsHarmlessWithoutOne) {
  set_env("TOLVANE_CHAOS", "1");
  // With no status bar the fault still sets the phase and queues its callback, which then finds
  // nothing to hide.
  ASSERT_TRUE(inject_chaos_fault(fx.app, "drop_hud").has_value());
  EXPECT_EQ(phase(), AppPhase::processing);
  EXPECT_EQ(fx.shell->fake_main_thread().pending_labels(), (std::vector<std::string>{"chaos.drop_hud"}));
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 1u);
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel).has_value());  // none was made
  EXPECT_TRUE(reported().empty());

  set_phase(AppPhase::recording);
  // The sync gives an empty result when the bar comes up, as the next line confirms, so having no
  // value is the good outcome.
  ASSERT_FALSE(sync_status_bar(fx.app, "recording").has_value());
  ASSERT_TRUE(fx.shell->window_state(kStatusBarLabel)->visible);
  ASSERT_TRUE(inject_chaos_fault(fx.app, "drop_hud").has_value());
  EXPECT_TRUE(fx.shell->window_state(kStatusBarLabel)->visible);  // only once the loop runs it
  fx.shell->fake_main_thread().run_pending();
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)->visible);
  // The fault overwrote the recording phase set above.
  EXPECT_EQ(phase(), AppPhase::processing);
}

TEST_F(FaultInjectionTest, EmitDiagReportsTheTestEvent) {
  set_env("TOLVANE_CHAOS", "1");
  ASSERT_TRUE(inject_chaos_fault(fx.app, "emit_diag").has_value());
  // The whole list is compared, so a second report would fail the test as well.
  EXPECT_EQ(reported(), (std::vector<std::string>{R"(chaos.test_event 0 {"note":"chaos diagnostics path check"})"}));
}

TEST_F(FaultInjectionTest, APlantedOrphanIsSilenceThatTheStartUpRecoveryDiscards) {
  set_env("TOLVANE_CHAOS", "1");
  // The sidecar stores this wall time in milliseconds, so the same number must reappear as
  // started_at.
  fx.clock->set_wall_now(support::WallTime(std::chrono::milliseconds(1'700'000'000'456)));
  fs::create_directories(pcm_path().parent_path());
  // Longer than the planted audio on purpose: if the file were overwritten without being cut,
  // 104,000 old bytes would remain at its end.
  std::ofstream(pcm_path(), std::ios::binary) << std::string(200'000, '\x05');  // an older tap is replaced

  ASSERT_TRUE(inject_chaos_fault(fx.app, "plant_orphan").has_value());
  // Three seconds at 16,000 samples a second and two bytes a sample make 96,000 bytes.
  EXPECT_EQ(read_file(pcm_path()), std::string(96'000, '\0'));
  EXPECT_EQ(read_file(json_path()), R"({"rate":16000,"started_at":1700000000456,"synthetic":true})");
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[recovery] planted synthetic 3s orphan for chaos testing"));
  EXPECT_FALSE(in_progress_active());  // an orphan, not a take of this run

  // The next start: the backend transcribes the silence to nothing.
  test_http::LoopbackServer server;
  server.reply("POST", "/v1/voice/polish",
               test_http::Reply::events({test_http::Step::send(
                   "event: done\ndata: {\"recording_id\":\"r1\",\"transcript\":\"\",\"polished\":\"\"}\n\n")}));
  auto recovery = spawn_recover_orphan_dictation(fx.app, backend_client::BackendEndpoint{server.url(), "s3cret"});
  // The recovery first sleeps on the manual clock. Advancing before it is asleep could leave it
  // waiting for time that never comes, and the join would hang.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  fx.clock->advance(kOrphanRecoveryDelay);
  ASSERT_TRUE(recovery.join().has_value());

  ASSERT_EQ(server.request_count(), 1u);
  const auto requests = server.requests();
  const auto* audio = requests[0].part("audio");
  ASSERT_NE(audio, nullptr);
  // The whole silence went up, as a WAV.
  EXPECT_EQ(audio->content.size(), kWavHeaderBytes + 96'000);
  EXPECT_EQ(audio->content.substr(0, 4), "RIFF");
  // The search starts behind the WAV header, so finding nothing means that every audio byte is
  // zero.
  EXPECT_EQ(audio->content.find_first_not_of('\0', kWavHeaderBytes), std::string::npos);
  // An empty transcript counts as dealt with: both files go, so a later start does not find this
  // orphan again.
  EXPECT_FALSE(fs::exists(pcm_path()));
  EXPECT_FALSE(fs::exists(json_path()));
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[recovery] orphan produced empty transcript — nothing to recover"));
  // The pages hear nothing and no latest result is stored, so the discarded silence leaves only a
  // log line.
  EXPECT_TRUE(fx.shell->emitted().empty());
  EXPECT_FALSE(latest->text.lock()->has_value());
}

TEST_F(FaultInjectionTest, PlantingIntoAnUnwritableFolderIsDroppedWithTheSameAnswer) {
  set_env("TOLVANE_CHAOS", "1");
  const fs::path folder = recovery_dir(recovery_app_data(fx.app));
  fs::create_directories(folder.parent_path());
  // A plain file in the folder's place makes its creation fail for any user, which removing write
  // permission would not do for root.
  std::ofstream(folder) << "a file where the folder should be";
  EXPECT_EQ(inject_chaos_fault(fx.app, "plant_orphan"), "planted a 3s synthetic orphan — relaunch to verify recovery");
  // The answer is the same as on success, so only the missing log line tells the two apart.
  EXPECT_FALSE(logger.sink().contains(Level::Warn, "planted synthetic"));
}

TEST_F(FaultInjectionTest, TheSoakStartsOnlyWhenBothSwitchesSayExactlySo) {
  struct Case {
    const char* chaos;
    const char* soak;
  };
  // The soak switch is stricter than the chaos switch: "true" turns on the one but not the other.
  // The last two cases have the soak on and chaos off.
  const Case cases[] = {{"1", "true"}, {"1", "yes"}, {"1", nullptr}, {nullptr, "1"}, {"0", "1"}};
  for (const Case& c : cases) {
    // A null entry merely skips set_env, so without this reset the previous case's value would
    // still count.
    environment->env = support::Env::hermetic();
    if (c.chaos) set_env("TOLVANE_CHAOS", c.chaos);
    if (c.soak) set_env("TOLVANE_CHAOS_SOAK", c.soak);
    start_chaos_soak(fx.app);
    // The announcement comes before the task would be spawned.
    EXPECT_TRUE(logger.sink().events().empty()) << (c.soak ? c.soak : "(unset)");
  }
  // A running soak would be asleep on this clock, so no waiter means that none was started.
  EXPECT_EQ(fx.clock->waiter_count(), 0u);
}

TEST_F(FaultInjectionTest, TheSoakInjectsTheRotationOneIntervalApart) {
  set_env("TOLVANE_CHAOS", "True");
  set_env("TOLVANE_CHAOS_SOAK", "1");
  set_env("TOLVANE_CHAOS_INTERVAL", "5");
  start_chaos_soak(fx.app);
  EXPECT_TRUE(logger.sink().contains(
      Level::Warn, "[chaos] ⚠ SOAK MODE ENABLED — self-injecting faults every 5s. NEVER ship with TOLVANE_CHAOS set."));
  // The soak must be asleep before the clock moves, or the advance might not count towards its
  // interval.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  fx.clock->advance(4s);
  EXPECT_FALSE(logger.sink().contains(Level::Warn, "[chaos] soak tick"));  // the first comes one interval in

  const char* const expected[] = {
      "[chaos] soak tick 1: emit_diag → emitted chaos.test_event — check the diagnostics dashboard",
      "[chaos] soak tick 2: main_panic → scheduled main-thread panic — seatbelt should catch it",
      "[chaos] soak tick 3: stick_processing → forced processing state — watchdog should reset to idle",
      "[chaos] soak tick 4: drop_hud → hid HUD while active — HUD watchdog should restore it",
      "[chaos] soak tick 5: pipeline_panic → wedged processing + panicked task — watchdog should heal",
      "[chaos] soak tick 6: emit_diag → emitted chaos.test_event — check the diagnostics dashboard",
  };
  // Four seconds and one make the full interval of five, which releases the first tick.
  fx.clock->advance(1s);
  // Each pass waits for the tick released before it, checks its line and then releases the next.
  // The advance in the sixth pass therefore starts tick 7, which is checked after the loop.
  for (const char* line : expected) {
    ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound)) << line;  // back asleep: the tick is done
    EXPECT_TRUE(logger.sink().contains(Level::Warn, line)) << line;
    fx.clock->advance(5s);
  }
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  // The rotation has five kinds, so tick 6 begins it again with emit_diag and tick 7 is
  // main_panic.
  EXPECT_EQ(logger.sink().count(Level::Warn, "[chaos] soak tick 7: main_panic"), 1u);
  // Once at tick 1 and once at tick 6.
  EXPECT_EQ(logger.sink().count(Level::Warn, "[chaos] injecting fault 'emit_diag'"), 2u);
  EXPECT_EQ(logger.sink().count(Level::Warn, "plant_orphan"), 0u);  // not part of the rotation
  // The callbacks of main_panic and drop_hud have been queuing since tick 2. The soak went on
  // without them, so its ticks do not wait for the main thread.
  fx.shell->fake_main_thread().run_pending();
}

}  // namespace
}  // namespace hesk::shell
