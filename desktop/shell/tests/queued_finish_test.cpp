#include "desktop/shell/recovery/queued_finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/tests/hotkey_fixture.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

class QueuedFinishTest : public testing::HotkeyTest {
 protected:
  void queue(std::string reason = "release_before_start") {
    queue_guarded_finish(shared, fx.app, backend, std::move(reason));
  }
  // Counts exact "finish" entries over the whole test, so a test that loops over cases sees the
  // sum of them.
  std::size_t finishes() const {
    auto calls = dictation->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "finish"));
  }
  // Matches at every log level, so a debug line about a cleared request counts as well.
  bool worker_logged_anything() {
    for (const auto& line : logger.sink().lines()) {
      if (line.find("[hotkey] queued finish") != std::string::npos) return true;
    }
    return false;
  }
};

// Idle with a press pending gives the worker a reason to keep polling, and the clock stands still,
// so it is still alive when the second request arrives. That request leaves its crumb and a debug
// line but starts no thread.
TEST_F(QueuedFinishTest, TwoRequestsShareOneWorkerWhichFinishesOnce) {
  set_phase(AppPhase::idle);
  record_press_pending() = true;
  queue("release_before_start");
  queue("release_during_start");
  EXPECT_EQ(live_hotkey_threads(), 1u);
  EXPECT_EQ(crumb_count("queued_finish:request:release_before_start"), 1u);
  EXPECT_EQ(crumb_count("queued_finish:request:release_during_start"), 1u);
  EXPECT_TRUE(logger.sink().contains(
      Level::Debug, "[hotkey] queued finish already has a retry worker — reason=release_during_start"));

  // The worker has to be asleep between polls here, so that it is the next poll that meets the
  // recording phase.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
  set_phase(AppPhase::recording);
  run_clock_until_threads_end(kQueuedFinishPoll);
  EXPECT_EQ(finishes(), 1u);
  EXPECT_FALSE(finish_queued());
  EXPECT_FALSE(queued_finish_worker());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "— reason=release_before_start")) << "the worker's own reason";
}

// Clearing the queued flag is what withdraws a request; the worker notices at its next poll and
// gives up its own flag.
TEST_F(QueuedFinishTest, AWithdrawnRequestEndsTheWorkerWithoutALine) {
  record_press_pending() = true;
  queue();
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
  // What a start skipped for the cycle gap does.
  finish_queued() = false;
  // Idle with nothing pending would normally log a "cleared" line, so the silence shows that the
  // withdrawal is noticed first.
  record_press_pending() = false;
  fx.clock->advance(kQueuedFinishPoll);
  await_threads();
  EXPECT_EQ(finishes(), 0u);
  EXPECT_FALSE(worker_logged_anything());
  EXPECT_FALSE(queued_finish_worker());
}

TEST_F(QueuedFinishTest, TheRecoveryIsReportedOnlyAfterAQuarterSecond) {
  struct Case {
    int polls_before_recording;
    std::uint64_t wait_ms;
    bool reported;
  };
  // A poll is 25 ms, so 9 polls make 225 ms and stay quiet, while 10 make exactly 250 ms and are
  // reported: the limit itself counts.
  const Case cases[] = {{0, 0, false}, {9, 225, false}, {10, 250, true}, {16, 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_ms);
    diagnostics.clear();
    // Lines and diagnostics of the case before would otherwise satisfy the checks of this one.
    logger.sink().clear();
    set_phase(c.polls_before_recording == 0 ? AppPhase::recording : AppPhase::idle);
    record_press_pending() = true;
    queue();
    for (int i = 0; i < c.polls_before_recording; ++i) {
      // Moving the clock before the worker sleeps on it would lose that step from its count of
      // polls and shift the expected wait.
      ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
      // The phase changes before the last advance, so the worker wakes from that very poll to find
      // recording. With 10 polls, nine pass while idle and the tenth ends the wait at 250 ms.
      if (i + 1 == c.polls_before_recording) set_phase(AppPhase::recording);
      fx.clock->advance(kQueuedFinishPoll);
    }
    await_threads();
    EXPECT_TRUE(logger.sink().contains(
        Level::Info,
        "[hotkey] queued finish recovered after " + std::to_string(c.wait_ms) + "ms — reason=release_before_start"));
    auto reports = diagnostics_of("hotkey.queued_finish_recovered");
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0].severity, core::DiagnosticSeverity::Warning);
      EXPECT_EQ(reports[0].context["wait_ms"].as_u64(), c.wait_ms);
      EXPECT_EQ(*reports[0].context["reason"].get_string(), "release_before_start");
      EXPECT_TRUE(reports[0].context["lock"].is_object());
      EXPECT_TRUE(reports[0].context["trail"].is_array());
    }
    record_press_pending() = false;
  }
  EXPECT_EQ(finishes(), 4u);
}

// With the phase left idle and the press still pending, neither a finish nor a clear applies, and
// the worker runs to its limit of 2500 ms, which is 100 polls of 25 ms.
TEST_F(QueuedFinishTest, APhaseThatNeverRecordsEndsInTheTimeOut) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, std::string>> session;
  };
  const Case cases[] = {{"no session", std::nullopt}, {"a session", std::pair<std::uint64_t, std::string>{3, "s-1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    *sessions->current_id.lock() = c.session ? std::optional(c.session->second) : std::nullopt;
    sessions->generation = c.session ? c.session->first : 0;
    record_press_pending() = true;  // a press whose start never completes
    queue("release_before_start");
    run_clock_until_threads_end(kQueuedFinishPoll);
    EXPECT_EQ(finishes(), 0u) << "the take is left to the watchdog";
    EXPECT_TRUE(logger.sink().contains(
        Level::Error, "[hotkey] queued finish timed out after 2500ms — reason=release_before_start state=idle"));
    EXPECT_GE(crumb_count("queued_finish:timeout"), 1u);
    auto timeouts = diagnostics_of("hotkey.queued_finish_timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    const support::json::Value& context = timeouts[0].context;
    EXPECT_EQ(timeouts[0].severity, core::DiagnosticSeverity::Error);
    EXPECT_EQ(context["wait_ms"].as_u64(), 2500u);
    EXPECT_EQ(*context["state"].get_string(), "idle");
    if (c.session) {
      ASSERT_TRUE(context["session_id"].is_string());
      EXPECT_EQ(*context["session_id"].get_string(), c.session->second);
      EXPECT_EQ(context["generation"].as_u64(), c.session->first);
    } else {
      // Without a session id the generation is null too, not the 0 stored above.
      EXPECT_TRUE(context["session_id"].is_null());
      EXPECT_TRUE(context["generation"].is_null());
    }
    EXPECT_FALSE(finish_queued());
    record_press_pending() = false;
  }
}

// Both cases are settled at the worker's first look: the threads end without the clock being
// moved.
TEST_F(QueuedFinishTest, ATakePastOrNeverReachingRecordingClearsTheRequest) {
  struct Case {
    const char* name;
    AppPhase phase;
    const char* line;
  };
  const Case cases[] = {
      {"processing", AppPhase::processing, "[hotkey] queued finish cleared — already processing"},
      {"idle, nothing pending", AppPhase::idle, "[hotkey] queued finish cleared — start never reached recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_phase(c.phase);
    queue();
    await_threads();
    EXPECT_TRUE(logger.sink().contains(Level::Debug, c.line));
    EXPECT_FALSE(finish_queued());
    EXPECT_FALSE(queued_finish_worker());
  }
  EXPECT_EQ(finishes(), 0u);
}

// A poisoned lock does not count as a busy one: the worker recovers it, reads the recording phase
// behind it and finishes without a retry.
TEST_F(QueuedFinishTest, APoisonedLockIsReadThroughAndTheTakeFinished) {
  set_phase(AppPhase::recording);
  poison_shared_app();
  queue();
  await_threads();
  EXPECT_EQ(finishes(), 1u);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[lock] recovering poisoned SharedApp lock"));
  EXPECT_EQ(crumb_count("lock:poison_recovered"), 1u);
}

TEST(ReadLockedStateText, GivesTheGenerationAndIdOfACurrentSessionOnly) {
  RecordingSessionState sessions;
  sessions.generation = 7;
  // A generation alone is no session; without an id there is nothing to give.
  EXPECT_EQ(read_locked_state_text(sessions), std::nullopt);
  *sessions.current_id.lock() = "abc";
  EXPECT_EQ(read_locked_state_text(sessions), (std::pair<std::uint64_t, std::string>{7, "abc"}));
  // The guard is destroyed while the exception unwinds, which poisons the lock.
  try {
    auto guard = sessions.current_id.lock();
    throw std::runtime_error("boom under the session lock");
  } catch (const std::runtime_error&) {
  }
  // "abc" is still stored, but this read gives nothing on a poisoned lock, unlike the shared app
  // lock, which is recovered.
  EXPECT_EQ(read_locked_state_text(sessions), std::nullopt);
}

}  // namespace
}  // namespace hesk::shell
