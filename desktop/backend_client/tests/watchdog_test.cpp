/*
 * Drives the backend watchdog through failing, answering and paused pings on a manual clock and
 * checks what it restarts, records and reports. A rig scripts the current backend's ping answers,
 * spawns the watchdog thread with recording fakes as its services, and moves the clock one
 * interval per cycle. A restart goes through the rig's start service, which gives either an error
 * text or a handle to a second loopback server. Answers and restart outcomes are scripted before
 * start(), and results are read once run_cycles() has seen the thread waiting again. One test does
 * without the thread and runs a single cycle itself, to time the ping's deadline.
 */
#include "desktop/backend_client/watchdog.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/backend_client/fake/fake_watchdog_host.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "support/base/result.h"
#include "support/events/recording_app_events.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"
#include "testing/http_server/silent_listener.h"

namespace hesk::backend_client {
namespace {

using hesk::core::DiagnosticSeverity;
using support::json::Object;
using support::json::Value;

// One call of the report service, kept whole so that a test can compare the full sequence by type,
// severity and context at once.
struct Diagnostic {
  std::string type;
  DiagnosticSeverity severity;
  Value context;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The watchdog thread on a test clock, between a scripted current backend and the backend a
// restart brings up.
class WatchdogRig {
 public:
  // Only the new backend gets an answer here, so a restart that works ends in a backend whose
  // pings succeed. The current one stays unscripted until a test decides its statuses.
  WatchdogRig() {
    new_backend_.reply("GET", "/v1/health/ping", test_http::Reply::text("pong"));
    old_process_ = std::make_shared<FakeBackendProcess::Record>();
  }

  // Cancels before joining: the thread waits on a clock that nobody advances any more, so a join
  // alone would not return. A rig that was never started has no thread to join.
  ~WatchdogRig() {
    stop_.cancel();
    if (thread_.joinable()) (void)thread_.join();
  }

  // The backend before any restart answers its pings with these statuses, then 500.
  void current_backend_answers(const std::vector<int>& statuses) {
    std::vector<test_http::Reply> replies;
    for (int status : statuses) replies.push_back(test_http::Reply::text("ping", status));
    current_backend_.script("GET", "/v1/health/ping", std::move(replies));
    record_current(current_backend_.url());
  }
  // Gives the watchdog an endpoint to ping and a child to stop. The fake child writes to
  // old_process_, which the rig also holds, so a test can still read its calls after a restart has
  // replaced the handle.
  void record_current(const std::string& url) {
    recorder_.record_backend_pid(BackendHandle::child(
        std::make_unique<FakeBackendProcess>(100, FakeBackendProcess::EndsOn::Terminate,
                                             support::process::ExitStatus::exited(1), old_process_),
        url, "old-secret", clock_));
  }
  // What the restarts give, in turn: an error text, or (empty) a new child on new_backend_.
  void restarts_give(std::deque<std::string> outcomes) { start_outcomes_ = std::move(outcomes); }

  // Spawns the thread with pointers into the rig, so the rig must live until the join in its
  // destructor. Call it after the scripts are set: restarts_give() fills the queue without the
  // mutex, which holds only while no other thread reads it.
  void start() {
    WatchdogServices services;
    services.clock = clock_;
    // Pings run on real time against loopback servers that answer at once; the 10 s rhythm is
    // the test clock's.
    services.http.clock = support::real_clock();
    services.http.env = std::make_shared<const support::Env>(support::Env::hermetic());
    services.state = &state_;
    services.recorder = &recorder_;
    services.host = &host_;
    services.events = &events_;
    // Called from the watchdog while the test reads through diagnostics(), hence the lock. The
    // type is copied because a string_view need not outlive the call.
    services.report = [this](std::string_view type, DiagnosticSeverity severity, Value context) {
      std::lock_guard lock(mutex_);
      diagnostics_.push_back({std::string(type), severity, std::move(context)});
    };
    // The call number goes into both the fake process and the secret: the first call gives 201 and
    // "new-secret-1". Failed calls count too, so a success after one failure carries
    // "new-secret-2".
    services.start = [this]() -> support::Result<BackendHandle> {
      std::lock_guard lock(mutex_);
      ++start_calls_;
      // An empty queue reads as an empty outcome, which means success. A test therefore lists only
      // the restarts that fail: with one error text queued, the first restart fails and the second
      // works.
      std::string outcome = start_outcomes_.empty() ? "" : start_outcomes_.front();
      if (!start_outcomes_.empty()) start_outcomes_.pop_front();
      if (!outcome.empty()) return std::unexpected(outcome);
      return BackendHandle::child(
          std::make_unique<FakeBackendProcess>(200 + start_calls_, FakeBackendProcess::EndsOn::Terminate,
                                               support::process::ExitStatus::exited(1)),
          new_backend_.url(), "new-secret-" + std::to_string(start_calls_), clock_);
    };
    thread_ = spawn_backend_watchdog(std::move(services), stop_.token());
  }

  // Lets `n` cycles run: each time the thread waits, the clock moves 10 s; returns once the
  // thread waits again after the last.
  void run_cycles(int n) {
    for (int i = 0; i < n; ++i) {
      // The thread must be waiting before the clock moves, because time that passes while it is
      // still busy does not count toward a wait it begins later. A failed ASSERT leaves only this
      // function; the calling test goes on.
      ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealBound)) << "the watchdog is not waiting";
      clock_->advance(kWatchdogInterval);
    }
    // Without this last wait a test could read start_calls() while the final cycle is still
    // pinging.
    ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealBound)) << "the last cycle did not finish";
  }

  int start_calls() {
    std::lock_guard lock(mutex_);
    return start_calls_;
  }
  // Returns a copy made under the lock, so the caller can compare it while the thread is free to
  // append.
  std::vector<Diagnostic> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  test_http::LoopbackServer current_backend_;
  test_http::LoopbackServer new_backend_;
  std::shared_ptr<FakeBackendProcess::Record> old_process_;
  BackendState state_;
  BackendHandleState handles_;
  // Bound to the two members above, so it has to be declared after them.
  StateRecorder recorder_{state_, handles_};
  FakeWatchdogHost host_;
  support::RecordingAppEvents events_;
  support::CancellationSource stop_;
  // The members below are destroyed before this one although the thread's callbacks use them. The
  // join in the destructor body is what keeps those callbacks valid.
  support::ThreadHandle thread_;

  // Guards the three members below, which the service callbacks change on the watchdog thread.
  std::mutex mutex_;
  std::deque<std::string> start_outcomes_;
  int start_calls_ = 0;
  std::vector<Diagnostic> diagnostics_;
};

// Each row notes the running total of restarts after every cycle. In the second row the 200 sets
// the count back to 0, so the two 500s after it reach only 2 and nothing restarts.
TEST(Watchdog, RestartsAtTheThirdFailureInARow) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::vector<int> starts_after_each_cycle;
  };
  const Case cases[] = {
      {"three 500s", {500, 500, 500}, {0, 0, 1}},
      {"a success in between", {500, 500, 200, 500, 500}, {0, 0, 0, 0, 0}},
      {"any 2xx is alive", {204, 500, 500, 201, 500, 500}, {0, 0, 0, 0, 0, 0}},
      {"404 counts as a failure", {404, 503, 404}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so that no failure count or script carries over.
    WatchdogRig rig;
    rig.current_backend_answers(c.statuses);
    rig.start();
    std::vector<int> starts;
    for (std::size_t i = 0; i < c.starts_after_each_cycle.size(); ++i) {
      rig.run_cycles(1);
      starts.push_back(rig.start_calls());
    }
    EXPECT_EQ(starts, c.starts_after_each_cycle);
  }
}

// The recorded handle does hold a secret, so the missing header shows that the ping leaves it out,
// not that there was none to send.
TEST(Watchdog, APingCarriesNoSecret) {
  WatchdogRig rig;
  rig.current_backend_answers({200});
  rig.start();
  rig.run_cycles(1);
  auto requests = rig.current_backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/health/ping");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

// A refused connection brings no status at all, yet it counts like a bad one: two such cycles
// change nothing and the third restarts.
TEST(Watchdog, ATransportErrorFailsTheCheck) {
  WatchdogRig rig;
  test_http::RefusedPort refused;
  rig.record_current(refused.url());
  rig.start();
  rig.run_cycles(2);
  EXPECT_EQ(rig.start_calls(), 0);
  rig.run_cycles(1);
  EXPECT_EQ(rig.start_calls(), 1);
}

TEST(Watchdog, APingThatGetsNoAnswerFailsAfterTwoSeconds) {
  // The ping's own client runs on the test clock, against a listener that never answers.
  test_http::SilentListener silent;
  auto clock = std::make_shared<support::ManualClock>();
  BackendState state;
  *state.endpoint.lock() = BackendEndpoint{silent.url(), "s"};
  BackendHandleState handles;
  StateRecorder recorder(state, handles);
  FakeWatchdogHost host;
  support::RecordingAppEvents events;
  WatchdogServices services;
  services.clock = clock;
  services.http.env = std::make_shared<const support::Env>(support::Env::hermetic());
  services.state = &state;
  services.recorder = &recorder;
  services.host = &host;
  services.events = &events;
  services.report = [](std::string_view, DiagnosticSeverity, Value) {};
  services.start = []() -> support::Result<BackendHandle> { return std::unexpected(std::string("no")); };
  BackendWatchdog watchdog(std::move(services));

  // The cycle blocks inside the ping, so it runs on a thread of its own while this one moves the
  // clock.
  auto cycle = std::async(std::launch::async, [&] { watchdog.run_cycle(); });
  // Both conditions are needed: the accepted connection shows that the ping is under way, the
  // waiter that its deadline is set. Moving the clock earlier would put the deadline 2 s after the
  // later time.
  const bool pinging = silent.wait_accepted(1) && clock->wait_for_waiters(1, testing::kRealBound);
  // The destructor of a std::async future waits for its task, so leaving the test with the cycle
  // still blocked would hang it.
  if (!pinging) silent.stop();  // lets a ping without a deadline end, so the test can report
  ASSERT_TRUE(pinging) << "the ping set no deadline on the clock";
  // Stops 1 ms short of the limit and then steps onto it: still running at 1999 ms, finished at
  // 2000 ms.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(cycle.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "gave up too early";
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(cycle.wait_for(testing::kRealBound), std::future_status::ready);
  EXPECT_EQ(watchdog.failure_count(), 1u);
}

// Two failures come first, then five paused cycles. Had the count stayed at 2, the first failed
// ping after Idle would restart; three are needed instead.
TEST(Watchdog, ADictationUnderWayPausesTheChecksAndResetsTheCount) {
  WatchdogRig rig;
  rig.current_backend_answers({});  // every ping fails
  rig.start();
  rig.run_cycles(2);
  rig.host_.set_phase(AppPhase::Recording);
  rig.run_cycles(4);
  rig.host_.set_phase(AppPhase::Processing);
  rig.run_cycles(1);
  EXPECT_EQ(rig.current_backend_.request_count(), 2u) << "no check while recording or processing";
  EXPECT_EQ(rig.start_calls(), 0);
  rig.host_.set_phase(AppPhase::Idle);
  rig.run_cycles(2);
  EXPECT_EQ(rig.start_calls(), 0) << "the count started again from 0";
  rig.run_cycles(1);
  EXPECT_EQ(rig.start_calls(), 1);
}

// A missing phase is not taken for a dictation under way, so three failures lead to a restart as
// usual.
TEST(Watchdog, WithoutADictationStateTheChecksRun) {
  WatchdogRig rig;
  rig.current_backend_answers({});
  rig.host_.set_phase(std::nullopt);
  rig.start();
  rig.run_cycles(3);
  EXPECT_EQ(rig.start_calls(), 1);
}

// With nothing recorded there is no address to ping, yet each cycle still counts as a failed
// check. The handle from the restart then supplies the endpoint.
TEST(Watchdog, WithoutARecordedBackendTheThirdCycleRestarts) {
  WatchdogRig rig;
  rig.start();
  rig.run_cycles(2);
  EXPECT_EQ(rig.start_calls(), 0);
  rig.run_cycles(1);
  EXPECT_EQ(rig.start_calls(), 1);
  EXPECT_EQ(current_backend_endpoint(rig.state_)->base_url, rig.new_backend_.url());
}

TEST(Watchdog, ASuccessfulRestartRecordsTellsAndStartsTheNotifications) {
  WatchdogRig rig;
  support::log::testing::ScopedRecordingLogger logs;
  rig.current_backend_answers({});
  rig.start();
  rig.run_cycles(3);
  ASSERT_EQ(rig.start_calls(), 1);

  const BackendEndpoint now{rig.new_backend_.url(), "new-secret-1"};
  EXPECT_EQ(current_backend_endpoint(rig.state_).value(), now);
  EXPECT_EQ(rig.old_process_->snapshot().front(), FakeBackendProcess::Call::Terminate)
      << "the old child was not stopped";
  EXPECT_EQ(rig.events_.events(),
            (std::vector<support::RecordedEvent>{{"backend-recovered", Value(Object{{"url", now.base_url}})}}));
  EXPECT_EQ(rig.host_.notification_starts(), std::vector<BackendEndpoint>{now});
  EXPECT_EQ(rig.host_.breadcrumbs(), std::vector<std::string>{"backend_watchdog:respawn"});
  // The order is part of the check: the outage is reported before the recovery, and failed_checks
  // carries the count that set off the restart.
  EXPECT_EQ(rig.diagnostics(),
            (std::vector<Diagnostic>{
                {"backend.unreachable", DiagnosticSeverity::Error, Value(Object{{"failed_checks", 3}})},
                {"backend.recovered", DiagnosticSeverity::Warning, Value(Object{{"url", now.base_url}})}}));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Error,
                                   "[backend-watchdog] backend unreachable for 3 checks — respawning"));
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Warn, "[backend-watchdog] backend recovered at " + now.base_url));

  // The new backend answers, so nothing more happens.
  rig.run_cycles(3);
  // Three more failures would have been enough for another restart, so an unchanged count shows
  // that the pings now reach the new backend.
  EXPECT_EQ(rig.start_calls(), 1);
  EXPECT_EQ(rig.events_.count("backend-recovered"), 1u);
}

// A failed restart does not clear the failure count. The fourth failed check is already past the
// threshold and tries again at once, and the queue, now empty, lets that attempt succeed.
TEST(Watchdog, AFailedRestartIsRetriedAtTheNextFailedCheck) {
  WatchdogRig rig;
  support::log::testing::ScopedRecordingLogger logs;
  rig.current_backend_answers({});
  rig.restarts_give({"failed to spawn tolvane-backend (x): y"});
  rig.start();
  rig.run_cycles(3);
  EXPECT_EQ(rig.start_calls(), 1);
  EXPECT_EQ(current_backend_endpoint(rig.state_)->base_url, rig.current_backend_.url()) << "the old endpoint stays";
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Error,
                                   "[backend-watchdog] respawn failed: failed to spawn tolvane-backend (x): y"));
  rig.run_cycles(1);
  EXPECT_EQ(rig.start_calls(), 2);
  EXPECT_EQ(rig.diagnostics(),
            (std::vector<Diagnostic>{
                {"backend.unreachable", DiagnosticSeverity::Error, Value(Object{{"failed_checks", 3}})},
                {"backend.respawn_failed", DiagnosticSeverity::Error,
                 Value(Object{{"error", "failed to spawn tolvane-backend (x): y"}})},
                {"backend.unreachable", DiagnosticSeverity::Error, Value(Object{{"failed_checks", 4}})},
                {"backend.recovered", DiagnosticSeverity::Warning, Value(Object{{"url", rig.new_backend_.url()}})}}));
  EXPECT_EQ(rig.events_.count("backend-recovered"), 1u);
}

TEST(Watchdog, ARestartThatKeepsFailingIsToldAtGrowingIntervalsAndItsRecoveryOnce) {
  WatchdogRig rig;
  support::log::testing::ScopedRecordingLogger logs;
  rig.current_backend_answers({});
  constexpr int kFailingRestarts = 40;
  rig.restarts_give(std::deque<std::string>(kFailingRestarts, "tolvane-backend not found"));
  rig.start();
  // The first attempt falls in the third cycle, so two cycles pass without one and the 40th
  // attempt comes in cycle 42.
  rig.run_cycles(kWatchdogFailuresBeforeRestart - 1 + kFailingRestarts);
  EXPECT_EQ(rig.start_calls(), kFailingRestarts) << "every failed check still tries";
  // Told at the 1st, 2nd, 4th, 8th, 16th and 32nd attempt in a row.
  EXPECT_EQ(logs.sink().count(support::log::Level::Error, "[backend-watchdog] respawn failed: "), 6u);
  EXPECT_EQ(logs.sink().count(support::log::Level::Error, "— respawning"), 6u);
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Error, "(32 failed respawns in a row;"));
  EXPECT_EQ(rig.host_.breadcrumbs().size(), 6u);
  // Each of the 6 told attempts leaves two diagnostics, one for the outage and one for the failed
  // restart.
  EXPECT_EQ(rig.diagnostics().size(), 12u);

  // Attempt 41 finds the 40 queued errors used up. Its number is not a power of two, but a
  // recovery is told whatever the attempt.
  rig.run_cycles(1);  // this restart works
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[backend-watchdog] backend recovered at "), 1u);
  rig.run_cycles(3);  // the new backend answers: nothing more to say
  // The shorter text matches any warning of the watchdog, so a count of 1 means that the recovery
  // line is the only one.
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[backend-watchdog]"), 1u);
  EXPECT_EQ(rig.events_.count("backend-recovered"), 1u);
}

// Cycles 3 and 4 each try a restart and fail, then cycle 5 gets a 200 from the same backend. The
// second 200, in cycle 6, shows that the message is not repeated.
TEST(Watchdog, ABackendThatAnswersAgainAfterFailedRestartsIsToldOnce) {
  WatchdogRig rig;
  support::log::testing::ScopedRecordingLogger logs;
  rig.current_backend_answers({500, 500, 500, 500, 200, 200});
  rig.restarts_give({"tolvane-backend not found", "tolvane-backend not found"});
  rig.start();
  rig.run_cycles(6);
  EXPECT_EQ(rig.start_calls(), 2);
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn,
                              "[backend-watchdog] backend reachable again after 2 failed respawns"),
            1u);
}

// In this table powers of two are told up to 256; from 360 on, multiples of 360 take over, so 512
// is silent and 720 is told. At one attempt per 10 s cycle, 360 attempts take 3600 s, which is an
// hour.
TEST(Watchdog, FailingRestartsAreToldAtPowersOfTwoThenHourly) {
  struct Case {
    std::uint32_t attempt;
    bool told;
  };
  const Case cases[] = {{0, false},   {1, true},    {2, true},   {3, false},   {4, true},   {5, false},  {256, true},
                        {300, false}, {359, false}, {360, true}, {512, false}, {720, true}, {721, false}};
  for (const Case& c : cases) EXPECT_EQ(respawn_attempt_is_told(c.attempt), c.told) << c.attempt;
}

}  // namespace
}  // namespace hesk::backend_client
