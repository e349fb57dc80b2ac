// The stuck-state watchdog on the manual clock: its settings, when each remedy comes, what a
// processing heal puts right, and the polish of an orphaned tap that follows it.

#include "desktop/shell/watchdog/stuck_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/hotkeys/hotkey_context.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/hotkeys/record_key.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tests/dictation_stand_ins.h"
#include "desktop/shell/tests/file_text.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "support/log/logger.h"
#include "testing/fake_backend_service/polish_scripts.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::Level;
using testing::kRealBound;

// One diagnostic as the sink received it. It owns its strings and JSON, so a test can look at it
// after the reporting call has returned.
struct StuckReport {
  std::string type;
  core::DiagnosticSeverity severity;
  support::json::Value context;
};

// The fake backend service's usual polish answer, as its polish route streams it.
test_http::Reply fake_service_polish(const std::string& script) {
  std::vector<test_http::Step> steps;
  // Each chunk becomes a send step of its own, so the client gets the stream in the same pieces as
  // the script lists. The script name must be one the fake backend knows, because the lookup
  // result is dereferenced at once.
  for (const std::string& chunk : fake_backend::find_polish_script(script)->chunks) {
    steps.push_back(test_http::Step::send(chunk));
  }
  return test_http::Reply::events(std::move(steps));
}

// The normal script's polished text: "Héllo 👋 €!".
const std::string kNormalPolished = "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!";

// Runs a real watchdog task on the executor while the test thread moves the manual clock. The two
// sides share the reports, the hook counters and the lock flag, which is why those are guarded by
// a mutex or atomic. A test sets the environment and phase first, then calls start(), then tick()
// as often as it needs.
class StuckWatchdogTest : public testing::ShellStateTest {
 protected:
  StuckWatchdogTest() {
    reset_in_progress_for_tests();
    fx.states->manage(latest);
    fx.states->manage(backend);
    // The sink is called on whichever thread reports, often the watchdog's, while the test thread
    // reads the list. It captures this, so it has to be taken out before the fixture's members go.
    replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity severity, support::json::Value context) {
          std::lock_guard lock(reports_mutex);
          reports.push_back({std::string(type), severity, std::move(context)});
        });
  }
  ~StuckWatchdogTest() override {
    // The task is stopped and the recovery joined before the sink is removed, so neither can
    // report into a fixture that is half torn down.
    stop();
    replace_diagnostic_sink_for_tests(nullptr);
    reset_in_progress_for_tests();
  }

  RecordKeyHooks hooks() {
    return RecordKeyHooks{
        [this](const AppHandle&) { return long_dictation_locked.load(); },
        [this] { flags_cleared.fetch_add(1); },
        [this](const AppHandle&) { long_dictation_resets.fetch_add(1); },
    };
  }

  // Starts a watchdog over the environment set so far; returns once its first tick is handled.
  void start() {
    watchdog = std::make_shared<StuckStateWatchdog>(fx.app, shared, hooks());
    // The lambda holds its own shared_ptr, so the watchdog outlives the run even if the member is
    // replaced meanwhile.
    task = fx.app.executor().spawn_with_token([w = watchdog](support::CancellationToken stop) { w->run(stop); });
    // The first tick comes without any clock advance, so the running total begins at 1 and not 0.
    ticks = 1;
    ASSERT_TRUE(watchdog->wait_for_ticks(1, kRealBound));
  }
  void stop() {
    // Without a running task this does nothing, so a test may call it between cases and the
    // destructor can call it again.
    if (!task) return;
    task->cancel();
    EXPECT_TRUE(task->join().has_value());
    task.reset();
    // The recovery runs apart from the tick task. It is joined after that task has ended, when no
    // further tick can start another one.
    watchdog->join_heal_recovery();
  }
  // `periods` more periods on the clock at once; returns once all their ticks are handled.
  void tick(std::uint64_t periods = 1) {
    // With a period of 2 s, tick(2) moves the clock 4 s in one step. The watchdog still handles
    // two ticks, and wait_for_ticks takes the total since start(), here 1 + 2 = 3.
    fx.clock->advance(std::chrono::seconds(watchdog->settings().period_secs * periods));
    ticks += periods;
    ASSERT_TRUE(watchdog->wait_for_ticks(ticks, kRealBound)) << "tick " << ticks;
  }

  AppPhase phase() { return shared->record.lock()->phase; }

  // Returns copies taken under the lock, so the caller can assert on them without holding up a
  // thread that is reporting.
  std::vector<StuckReport> reports_of(std::string_view type) {
    std::lock_guard lock(reports_mutex);
    std::vector<StuckReport> out;
    for (const StuckReport& r : reports) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  std::size_t finishes() {
    auto calls = dictation->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "finish"));
  }

  fs::path pcm_path() { return in_progress_pcm_path(recovery_app_data(fx.app)); }
  fs::path json_path() { return in_progress_json_path(recovery_app_data(fx.app)); }
  // The rate is 16000 and a sample takes two bytes, so 32,000 bytes make one second. The bytes are
  // the tap itself and the JSON is its companion file, and a recovery is expected to remove both.
  void plant_tap(std::size_t bytes) {
    write_file(pcm_path(), std::string(bytes, '\x02'));
    write_file(json_path(), R"({"rate":16000,"started_at":1})");
  }
  void backend_at(const test_http::LoopbackServer& server) {
    *backend->endpoint.lock() = backend_client::BackendEndpoint{server.url(), "s3cret"};
  }

  std::shared_ptr<LatestResult> latest = std::make_shared<LatestResult>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  // Atomic because the hooks read and change these on the watchdog's thread while the test thread
  // sets or checks them.
  std::atomic<bool> long_dictation_locked{false};
  std::atomic<int> flags_cleared{0};
  std::atomic<int> long_dictation_resets{0};
  std::shared_ptr<StuckStateWatchdog> watchdog;
  // Empty while no watchdog is running, which is what stop() tests.
  std::optional<support::JoinHandle<void>> task;
  // Total ticks expected since the last start(), not the number asked for by the latest tick().
  std::uint64_t ticks = 0;
  std::mutex reports_mutex;
  std::vector<StuckReport> reports;
};

// The expected values are stuck seconds, recording seconds and period. The period is a quarter of
// the stuck time, held between 2 and 15: 5 / 4 gives 1 and is raised to 2, while 100 / 4 gives 25
// and is cut to 15. The recording time has no part in it, so 3600 still goes with 15. The whole
// text has to be a number: a leading space, a sign or a unit gives the default.
TEST_F(StuckWatchdogTest, SettingsComeFromTheEnvironmentWithTheDefaultsForAnythingElse) {
  struct Case {
    const char* stuck;
    const char* recording;
    WatchdogSettings expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, {60, 180, 15}}, {"4", nullptr, {60, 180, 15}},  // below the least: the default
      {"5", nullptr, {5, 180, 2}},       {"8", nullptr, {8, 180, 2}},
      {"11", nullptr, {11, 180, 2}},                                        // 11 / 4 rounds down
      {"40", nullptr, {40, 180, 10}},    {"100", nullptr, {100, 180, 15}},  // 25, capped
      {"soon", nullptr, {60, 180, 15}},  {"", nullptr, {60, 180, 15}},
      {" 10", nullptr, {60, 180, 15}},   {"10s", nullptr, {60, 180, 15}},
      {"-10", nullptr, {60, 180, 15}},   {"99999999999999999999999", nullptr, {60, 180, 15}},  // does not fit
      {nullptr, "29", {60, 180, 15}},    {nullptr, "30", {60, 30, 15}},
      {nullptr, "3600", {60, 3600, 15}}, {nullptr, "forever", {60, 180, 15}},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps an earlier value from leaking in. A null pointer
    // leaves the variable unset, which is a different case from setting it to the empty text.
    support::Env env = support::Env::hermetic();
    if (c.stuck) env.set("TOLVANE_HEAL_STUCK_SECS", c.stuck);
    if (c.recording) env.set("TOLVANE_HEAL_RECORDING_SECS", c.recording);
    EXPECT_EQ(read_watchdog_settings(env), c.expected)
        << (c.stuck ? c.stuck : "(unset)") << " / " << (c.recording ? c.recording : "(unset)");
  }
}

// Each tick adds one period to the counter of the current phase, and the remedy comes on the first
// tick that reaches the threshold. With 5 s and a period of 2 the count goes 2, 4, 6, so tick 3
// heals and reports 6 s. With 100 s and a period of 15, tick 6 has only 90, so tick 7 heals at
// 105.
TEST_F(StuckWatchdogTest, EachRemedyComesOnTheTickThatReachesItsThreshold) {
  struct Case {
    const char* name;
    const char* stuck;
    const char* recording;
    AppPhase phase;
    std::uint64_t remedy_tick;
    std::uint64_t remedy_secs;
  };
  const Case cases[] = {
      {"stuck 5: period 2", "5", nullptr, AppPhase::processing, 3, 6},
      {"stuck 100: period 15", "100", nullptr, AppPhase::processing, 7, 105},
      {"defaults", nullptr, nullptr, AppPhase::processing, 4, 60},
      {"stuck 4 is the default", "4", nullptr, AppPhase::processing, 4, 60},
      {"recording 30", nullptr, "30", AppPhase::recording, 2, 30},
      {"recording 29 is the default", nullptr, "29", AppPhase::recording, 12, 180},
  };
  for (const Case& c : cases) {
    environment->env = support::Env::hermetic();
    if (c.stuck) set_env("TOLVANE_HEAL_STUCK_SECS", c.stuck);
    if (c.recording) set_env("TOLVANE_HEAL_RECORDING_SECS", c.recording);
    const bool processing = c.phase == AppPhase::processing;
    // The two remedies log at different levels: a processing heal warns, while finishing a
    // recording is an error and also sends a diagnostic.
    const Level level = processing ? Level::Warn : Level::Error;
    const std::string line =
        processing ? "[heal] processing state stuck ~" + std::to_string(c.remedy_secs) + "s — healing"
                   : "[heal] recording state stuck ~" + std::to_string(c.remedy_secs) + "s — auto-finishing";
    const std::size_t finishes_before = finishes();
    logger.sink().clear();
    set_phase(c.phase);

    start();  // the phase seen at once counts a whole period
    // start() has already handled tick 1, so round k checks that nothing has happened by tick k
    // and then moves to k + 1. For a remedy on tick 3 it checks ticks 1 and 2, and its last tick()
    // is the one that triggers the remedy.
    for (std::uint64_t k = 1; k < c.remedy_tick; ++k) {
      EXPECT_FALSE(logger.sink().contains(level, "[heal]")) << c.name << " tick " << k;
      EXPECT_EQ(phase(), c.phase) << c.name << " tick " << k;
      tick();
    }
    EXPECT_EQ(logger.sink().count(level, line), 1u) << c.name;
    if (processing) {
      EXPECT_EQ(phase(), AppPhase::idle) << c.name;
      EXPECT_EQ(watchdog->processing_secs(), 0u) << c.name;
    } else {
      // The finish may arrive after the tick counts as handled, so the call is waited for before
      // it is counted.
      EXPECT_TRUE(dictation->wait_for_calls(finishes_before + 1)) << c.name;
      EXPECT_EQ(finishes(), finishes_before + 1) << c.name;
      // The count starts over once the finish has been asked for, so the next tick does not ask
      // again at once.
      EXPECT_EQ(watchdog->recording_secs(), 0u) << c.name;
      ASSERT_EQ(reports_of("state.recording_stuck_auto_finish").size(), 1u) << c.name;
      // This has to be a copy: the vector it is taken from is a temporary that is gone at the end
      // of the statement.
      const StuckReport report = reports_of("state.recording_stuck_auto_finish")[0];
      EXPECT_EQ(report.severity, core::DiagnosticSeverity::Error);
      EXPECT_EQ(report.context["recording_secs"].dump(), std::to_string(c.remedy_secs)) << c.name;
      EXPECT_NE(report.context["trail"].dump().find("heal:stuck_recording_finish"), std::string::npos) << c.name;
      // The reports are cleared so the next recording case can again expect exactly one. The lock
      // ends with this block, before stop() waits for a task that may need it.
      std::lock_guard lock(reports_mutex);
      reports.clear();
    }
    // Each case needs a new watchdog built over its own environment, so the old task must end
    // before the next start().
    stop();
  }
}

// The count is made of ticks, not of measured time. After the first tick it is 2, and the burst
// adds 4 and then 6. The heal therefore names ~6s, just as it would had the ticks come one by one.
TEST_F(StuckWatchdogTest, MissedTicksComeInABurstEachCountingAFullPeriod) {
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");
  set_phase(AppPhase::processing);
  start();
  EXPECT_EQ(watchdog->processing_secs(), 2u);
  tick(2);  // the task was held up for two periods: both ticks come at once
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[heal] processing state stuck ~6s — healing"));
}

TEST_F(StuckWatchdogTest, APhaseChangeBetweenTicksResetsTheOtherCounterAndIdleResetsBoth) {
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");  // period 2; recording threshold 180
  set_phase(AppPhase::processing);
  start();
  tick();
  // One tick short of healing: the next one in the same phase would make it 6 and pass the
  // threshold of 5.
  EXPECT_EQ(watchdog->processing_secs(), 4u);
  set_phase(AppPhase::recording);
  tick();
  EXPECT_EQ(watchdog->processing_secs(), 0u);
  EXPECT_EQ(watchdog->recording_secs(), 2u);
  set_phase(AppPhase::processing);
  tick();
  EXPECT_EQ(watchdog->recording_secs(), 0u);
  EXPECT_EQ(watchdog->processing_secs(), 2u);  // counted afresh: no heal at 6 s of ticks in all
  // This brings the count to 4 only, so the phase must still be processing.
  tick();
  EXPECT_EQ(phase(), AppPhase::processing);
  tick();
  EXPECT_EQ(phase(), AppPhase::idle);  // the third processing tick in a row

  set_phase(AppPhase::recording);
  tick(3);
  // Six seconds would have healed a processing phase, but recording is measured against its own
  // threshold of 180.
  EXPECT_EQ(watchdog->recording_secs(), 6u);
  set_phase(AppPhase::idle);
  tick();
  EXPECT_EQ(watchdog->recording_secs(), 0u);
  EXPECT_EQ(watchdog->processing_secs(), 0u);
}

// The lock holds back the finish but not the count, so a recording that is long overdue is
// finished on the first tick after the unlock.
TEST_F(StuckWatchdogTest, ALockedLongDictationIsNeverFinishedAndItsCountAppliesOnceUnlocked) {
  set_env("TOLVANE_HEAL_RECORDING_SECS", "30");  // period 15: due on the 2nd tick
  set_phase(AppPhase::recording);
  long_dictation_locked = true;
  start();
  tick(40);  // ten minutes
  // One tick from start() and forty more, at 15 s each, make 615 s, far beyond the threshold of
  // 30.
  EXPECT_EQ(watchdog->recording_secs(), 41u * 15u);
  EXPECT_FALSE(logger.sink().contains(Level::Error, "[heal]"));
  EXPECT_TRUE(reports_of("state.recording_stuck_auto_finish").empty());

  long_dictation_locked = false;
  tick();
  // The 42nd tick brings the count to 42 × 15 = 630 s.
  EXPECT_TRUE(logger.sink().contains(Level::Error, "[heal] recording state stuck ~630s — auto-finishing"));
  EXPECT_TRUE(dictation->wait_for_calls(1));
  // However many thresholds went by while locked, the finish is asked for once.
  EXPECT_EQ(dictation->calls(), (std::vector<std::string>{"finish"}));
  EXPECT_EQ(watchdog->recording_secs(), 0u);
}

// Follows one heal through everything it touches: the shared record, the hooks, the tray, the
// pages, the breadcrumbs, the diagnostic and the status bar. Each is first put into its busy or
// stale form, so the idle form seen later must come from the heal.
TEST_F(StuckWatchdogTest, AProcessingHealPutsEverythingBackToIdleAndTheNextPressStartsATake) {
  ASSERT_TRUE(setup_tray(fx.app, shared).has_value());
  set_phase(AppPhase::recording);
  ASSERT_FALSE(sync_status_bar(fx.app, "recording").has_value());  // the pill shows, as during a take
  on_event_loop([&] { refresh_tray(fx.app, "processing"); });
  // Makes sure the tray really shows processing beforehand; otherwise the idle menu checked later
  // would prove nothing.
  ASSERT_EQ(fx.shell->tray_state(kTrayId)->menu, build_tray_menu("processing"));
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");
  set_phase(AppPhase::processing);
  shared->record.lock()->last_error = "stale error";
  // The setup has already emitted events, so only those from this index on are put down to the
  // heal.
  const auto emitted_before = fx.shell->emitted().size();

  start();
  tick();
  // tick() would hang here: it waits for the tick to be handled, while the tick waits for
  // main-thread work that this very thread has to run. The clock is therefore moved by hand, the
  // pending work is run, and only then is the third tick awaited.
  fx.clock->advance(2s);  // the third tick heals; its tray refresh waits for the event loop
  ASSERT_TRUE(fx.shell->fake_main_thread().wait_for_pending(1, kRealBound));
  fx.shell->fake_main_thread().run_pending();
  ASSERT_TRUE(watchdog->wait_for_ticks(3, kRealBound));
  // Brings the total back in step with the clock, since tick() was bypassed.
  ticks = 3;

  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_FALSE(shared->record.lock()->last_error.has_value());
  // Each hook runs exactly once for one heal.
  EXPECT_EQ(flags_cleared.load(), 1);
  EXPECT_EQ(long_dictation_resets.load(), 1);
  EXPECT_TRUE(logger.sink().contains(
      Level::Warn, "[heal] stuck 'processing' state reset to idle (reason=watchdog_stuck_processing)"));
  // The tray shows idle, and the pages get the idle snapshot.
  EXPECT_EQ(fx.shell->tray_state(kTrayId)->menu, build_tray_menu("idle"));
  EXPECT_EQ(fx.shell->tray_state(kTrayId)->title, "");
  std::vector<support::json::Value> app_states;
  const auto events = fx.shell->emitted();
  for (std::size_t i = emitted_before; i < events.size(); ++i) {
    if (events[i].name == "app-state") app_states.push_back(events[i].payload);
  }
  ASSERT_EQ(app_states.size(), 1u);
  EXPECT_EQ(app_states[0]["state"].dump(), R"("idle")");
  // The pages must get the same snapshot that a command asking for the state would return.
  EXPECT_EQ(app_states[0].dump(), snapshot_json(*app_state_for_command(fx.app, *shared)).dump());
  // The breadcrumb is on disk, and it ends the trail the report carries.
  EXPECT_NE(read_file(temp.path() / "logs" / "crash-breadcrumbs.jsonl")
                .find(R"("ev":"heal:reset_idle:watchdog_stuck_processing")"),
            std::string::npos);
  auto healed = reports_of("state.healed");
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_EQ(healed[0].severity, core::DiagnosticSeverity::Error);
  EXPECT_EQ(healed[0].context["reason"].dump(), R"("watchdog_stuck_processing")");
  const auto* trail = healed[0].context["trail"].get_array();
  // This is an ASSERT because back() below needs a trail with at least one entry.
  ASSERT_TRUE(trail != nullptr && !trail->empty());
  EXPECT_EQ(trail->back()["ev"].dump(), R"("heal:reset_idle:watchdog_stuck_processing")");
  // The status bar is told idle and hides after its delay.
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] idle state — scheduling native hide"));
  // The hide is timed on the manual clock but carried out on another thread. The loop therefore
  // polls in real time, up to a bound, and the check after it decides the result.
  fx.clock->advance(kStatusBarIdleHide);
  const auto give_up = std::chrono::steady_clock::now() + kRealBound;
  while (fx.shell->window_state(kStatusBarLabel)->visible && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)->visible);

  // No tap on disk: nothing to recover.
  watchdog->join_heal_recovery();
  for (const auto& event : fx.shell->emitted()) EXPECT_NE(event.name, "dictation-recovered");

  // The record key works again: its press starts a take.
  dictation->on_start = [](SharedApp& app) { app.record.lock()->phase = AppPhase::recording; };
  on_record_key_press(make_hotkey_context(fx.app, shared));
  // The press is handled on a thread of its own. Waiting for the call and then for the hotkey
  // threads makes sure on_start has set the phase before it is read.
  ASSERT_TRUE(dictation->wait_for_calls(1));
  ASSERT_TRUE(wait_for_hotkey_threads(kRealBound));
  // The start is the only call listed, so the processing heal did not ask the dictation to finish
  // anything.
  EXPECT_EQ(dictation->calls(), (std::vector<std::string>{"start cycle_gap=true"}));
  EXPECT_EQ(phase(), AppPhase::recording);
}

TEST(RecordKeyHooksOfTheProgram, ClearTheFourFlagsAndFollowTheRegisteredLongDictation) {
  reset_hotkey_flags_for_tests();
  testing::AppFixture fx;
  RecordKeyHooks hooks = record_key_hooks();
  // Each accessor returns a reference to its atomic, so taking the address gives the flag itself
  // and not a copy.
  for (std::atomic<bool>* flag :
       {&finish_queued(), &record_press_pending(), &queued_finish_worker(), &recording_start_in_flight()}) {
    *flag = true;
  }
  kelo_recording() = true;
  hooks.clear_hotkey_flags();
  EXPECT_FALSE(finish_queued() || record_press_pending() || queued_finish_worker() || recording_start_in_flight());
  EXPECT_TRUE(kelo_recording()) << "the assistant's flags are not the watchdog's to clear";

  EXPECT_FALSE(hooks.long_dictation_locked(fx.app)) << "no state registered: not locked";
  auto long_dictation = std::make_shared<LongDictationState>();
  ASSERT_TRUE(fx.states->manage(long_dictation));
  *long_dictation->locked = true;
  EXPECT_TRUE(hooks.long_dictation_locked(fx.app));
  // The reset does more than drop the lock: it also emits an event, checked below as the last one
  // sent.
  hooks.reset_long_dictation(fx.app);
  EXPECT_FALSE(hooks.long_dictation_locked(fx.app));
  ASSERT_FALSE(fx.shell->emitted().empty());
  EXPECT_EQ(fx.shell->emitted().back().name, "long-dictation-unlocked");
  reset_hotkey_flags_for_tests();
}

// Lets the test act at the moment a given line is logged, on the thread that logs it.
class LineHook final : public support::log::LogSink {
 public:
  LineHook(std::string line, std::function<void()> act) : line_(std::move(line)), act_(std::move(act)) {}
  void write(const support::log::LogEvent& event) override {
    // The action runs inside write(), before the logging call returns, so whatever it changes is
    // in place when the code that logged goes on. The text may match anywhere in the message.
    if (event.message.find(line_) != std::string::npos) act_();
  }

 private:
  std::string line_;
  std::function<void()> act_;
};

TEST_F(StuckWatchdogTest, AHealThatFindsThePhaseMovedOnOnlyWarnsAndStartsCountingAgain) {
  // The take ends by itself between the tick and the reset.
  auto recording = std::make_shared<support::log::testing::RecordingSink>();
  // The fixture's logger is taken out first so this one can be installed. From here on the lines
  // are checked in the local recording sink, not in the fixture's.
  support::log::reset_logger_for_tests();
  ASSERT_TRUE(support::log::install_logger(
                  std::make_shared<support::log::Logger>(
                      support::log::Filter(
                          {support::log::Directive{std::nullopt, std::nullopt, support::log::LevelFilter::Trace}}),
                      std::vector<std::shared_ptr<support::log::LogSink>>{
                          recording, std::make_shared<LineHook>("[heal] processing state stuck",
                                                                [this] { set_phase(AppPhase::idle); })}))
                  .has_value());
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");
  set_phase(AppPhase::processing);
  start();
  // The second of these ticks brings the count to 6 and logs the heal line. The hook then sets the
  // phase to idle, so the reset that follows no longer finds processing and leaves everything
  // alone.
  tick(2);

  EXPECT_EQ(recording->count(Level::Warn, "[heal] processing state stuck ~6s — healing"), 1u);
  EXPECT_FALSE(recording->contains(Level::Warn, "reset to idle"));
  EXPECT_TRUE(reports_of("state.healed").empty());
  EXPECT_EQ(flags_cleared.load(), 0);
  EXPECT_EQ(long_dictation_resets.load(), 0);
  EXPECT_EQ(recent_breadcrumbs().dump().find("heal:reset_idle"), std::string::npos);
  EXPECT_TRUE(fx.shell->emitted().empty());
  // The count is dropped even though nothing was reset, so a later processing phase gets its full
  // time.
  EXPECT_EQ(watchdog->processing_secs(), 0u);

  // A new stuck phase is counted from nothing: three more ticks.
  set_phase(AppPhase::processing);
  tick(2);
  // Two ticks at 2 s each, still under 5. A count left over from before would have healed by now.
  EXPECT_EQ(watchdog->processing_secs(), 4u);
}

TEST_F(StuckWatchdogTest, AHealWithATapOffersTheRecoveredTextFromTheBackend) {
  test_http::LoopbackServer server;
  server.reply("POST", "/v1/voice/polish", fake_service_polish("normal"));
  backend_at(server);
  // Built hidden, so finding it visible later shows that the recovery brought it up.
  ASSERT_TRUE(fx.shell->build_window(platform::WindowBuilder("main", "index.html").visible(false)).has_value());
  // 48,000 bytes are 1.5 s of audio, above the one second a tap needs to be worth sending.
  plant_tap(48'000);
  set_env("TOLVANE_HEAL_STUCK_SECS", "5");
  set_phase(AppPhase::processing);

  start();
  tick(2);
  // The tick is counted as handled without waiting for the recovery, so the request, files and
  // events are checked only after this join.
  watchdog->join_heal_recovery();

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(pcm_path()));
  EXPECT_FALSE(fs::exists(json_path()));
  EXPECT_EQ(*latest->text.lock(), kNormalPolished);
  EXPECT_TRUE(fx.shell->window_state("main")->visible);
  const auto events = fx.shell->emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "dictation-recovered");
  EXPECT_EQ(events.back().payload.dump(), R"({"text":")" + kNormalPolished + R"("})");
  // The number counts characters, not bytes: the text has 10 characters but takes 16 bytes in
  // UTF-8.
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[heal] recovered 10 chars from the interrupted dictation"));
  EXPECT_NE(recent_breadcrumbs().dump().find("heal:words_recovered"), std::string::npos);
  // No waiting and no attempt breadcrumb of its own, unlike the start-up recovery.
  EXPECT_EQ(recent_breadcrumbs().dump().find("recovery:attempt"), std::string::npos);
}

// Calls the recovery directly on the test thread, with no watchdog or clock, so it has finished
// when the checks begin. The shortest tap is one byte below the 32,000 that make a second, and it
// is dropped without a request. Only the failing backend leaves a warning.
TEST_F(StuckWatchdogTest, AHealRecoveryThatFindsNothingToOfferEndsQuietly) {
  struct Case {
    const char* name;
    std::size_t tap_bytes;  // 0: no tap
    bool backend_running;
    std::optional<test_http::Reply> reply;
    std::size_t requests;
    // Without a value, no "[heal]" warning may appear at all, which is checked as strictly as the
    // presence of one.
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no tap", 0, true, fake_service_polish("normal"), 0, std::nullopt},
      {"tap under a second", 31'999, true, fake_service_polish("normal"), 0, std::nullopt},
      {"no backend", 40'000, false, std::nullopt, 0, std::nullopt},
      {"backend fails", 40'000, true, test_http::Reply::json(R"({"error":"boom"})", 500), 1,
       "[heal] re-transcribe failed: "},
      {"blank texts", 40'000, true, test_http::Reply::events({test_http::Step::send(testing::done_event(" ", "\\t"))}),
       1, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new server for each case starts its request count from zero.
    test_http::LoopbackServer server;
    if (c.reply) server.reply("POST", "/v1/voice/polish", *c.reply);
    *backend->endpoint.lock() = std::nullopt;
    if (c.backend_running) backend_at(server);
    if (c.tap_bytes > 0) plant_tap(c.tap_bytes);
    logger.sink().clear();

    run_heal_recovery(fx.app, backend);

    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    EXPECT_FALSE(fs::exists(pcm_path())) << c.name;  // read once, never offered again
    EXPECT_TRUE(fx.shell->emitted().empty()) << c.name;
    // The last result is left untouched, so a failed or blank recovery cannot replace it.
    EXPECT_FALSE(latest->text.lock()->has_value()) << c.name;
    EXPECT_EQ(logger.sink().contains(Level::Warn, "[heal]"), c.warning.has_value()) << c.name;
    if (c.warning) {
      EXPECT_TRUE(logger.sink().contains(Level::Warn, *c.warning)) << c.name;
    }
  }
}

}  // namespace
}  // namespace hesk::shell
