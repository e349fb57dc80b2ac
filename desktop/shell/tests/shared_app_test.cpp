// The dictation state: the lock and its holder record, the transitions to idle, the recorder stop
// and the cycle-gap guard of a start.

#include "desktop/shell/state/shared_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "support/log/level.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellStateTest;

using SharedAppTest = ShellStateTest;

TEST_F(SharedAppTest, TheLockNamesItsHolderUntilTheGuardIsReleased) {
  LockHolderRecord holder;
  const std::uint64_t taken_at = diag_now_ms(*fx.clock);
  {
    // The record notes the label and the clock's time when the lock is taken. After 1500 ms on the
    // manual clock the report gives exactly 1500 as held_ms, and releasing the guard sets it back
    // to "none" and 0.
    SharedAppGuard guard = lock_shared_app(*shared, "finish_recording", *fx.clock, holder);
    EXPECT_FALSE(guard.poisoned());
    fx.clock->advance(1500ms);
    auto report = holder.report(diag_now_ms(*fx.clock));
    EXPECT_EQ(report["holder"].as_string(), "finish_recording");
    EXPECT_EQ(report["held_ms"].as_u64(), 1500u);
    EXPECT_GT(taken_at, 0u);
  }
  auto report = holder.report(diag_now_ms(*fx.clock));
  EXPECT_EQ(report["holder"].as_string(), "none");
  EXPECT_EQ(report["held_ms"].as_u64(), 0u);
  // The lock itself is free again.
  EXPECT_TRUE(shared->record.try_lock().has_value());
}

// Taking over a poisoned lock does not heal it. The second call finds it poisoned again and writes
// its own warning and breadcrumb, each naming the caller's label.
TEST_F(SharedAppTest, APoisonedLockIsTakenOverWithAWarningOnEveryCall) {
  poison_shared_app();
  LockHolderRecord holder;
  for (const char* label : {"start_recording", "finish_recording"}) {
    // The guard is released at the end of each round, which the next round needs in order to take
    // the same lock.
    SharedAppGuard guard = lock_shared_app(*shared, label, *fx.clock, holder);
    EXPECT_TRUE(guard.poisoned());
    guard->phase = AppPhase::recording;  // the data is still usable
    EXPECT_EQ(holder.report(diag_now_ms(*fx.clock))["holder"].as_string(), label);
  }
  auto& sink = logger.sink();
  EXPECT_EQ(sink.count(support::log::Level::Warn, "[lock] recovering poisoned SharedApp lock for start_recording"), 1u);
  EXPECT_EQ(sink.count(support::log::Level::Warn, "[lock] recovering poisoned SharedApp lock for finish_recording"),
            1u);
  int recovered = 0;
  const support::json::Value trail = recent_breadcrumbs();
  for (std::size_t i = 0; i < trail.size(); ++i) {
    if (trail[i]["ev"].as_string() == "lock:poison_recovered") ++recovered;
  }
  EXPECT_EQ(recovered, 2);
}

// Runs each transition on a fresh record with an earlier error, result and start time, so that
// every field a transition should clear, replace or keep has something in it beforehand.
TEST_F(SharedAppTest, TransitionsToIdle) {
  const ProcessSummary summary{"hello there", "Hello there.", "gemma", 0.9, 120, 340};
  struct Case {
    const char* name;
    AppPhase from;
    std::function<std::optional<AppSnapshot>(SharedAppRecord&, const core::FolderProvider&)> run;
    bool changes;  // false: nothing comes back and the record stays as it was
    // Expected in the record and, where one is returned, in the snapshot too. Resetting clears the
    // earlier error, failing replaces it, and the refused abandon keeps it.
    std::optional<std::string> error_after;
    bool result_replaced;
  };
  const Case cases[] = {
      {"reset from recording", AppPhase::recording,
       [](SharedAppRecord& r, const core::FolderProvider& f) { return reset_to_idle_snapshot(r, f); }, true,
       std::nullopt, false},
      {"finish with result from processing", AppPhase::processing,
       [&](SharedAppRecord& r, const core::FolderProvider& f) { return finish_with_result_snapshot(r, summary, f); },
       true, std::nullopt, true},
      {"fail from processing", AppPhase::processing,
       [](SharedAppRecord& r, const core::FolderProvider& f) {
         return fail_to_idle_snapshot(r, "no audio captured", f);
       },
       true, "no audio captured", false},
      {"abandon from processing", AppPhase::processing,
       [](SharedAppRecord& r, const core::FolderProvider& f) { return abandon_processing_snapshot(r, f); }, true,
       std::nullopt, false},
      {"abandon while recording", AppPhase::recording,
       [](SharedAppRecord& r, const core::FolderProvider& f) { return abandon_processing_snapshot(r, f); }, false,
       "earlier failure", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedAppRecord record;
    record.phase = c.from;
    record.last_error = "earlier failure";
    record.last_result = ProcessSummary{"old", "Old.", "m", 0.5, 1, 2};
    record.recording_started_at = fx.clock->now();

    std::optional<AppSnapshot> snapshot = c.run(record, *folders);
    // Has to stop the test on a mismatch, because the snapshot is dereferenced further down.
    ASSERT_EQ(snapshot.has_value(), c.changes);
    EXPECT_EQ(record.last_error, c.error_after);
    EXPECT_EQ(record.last_result->transcript, c.result_replaced ? "hello there" : "old");
    if (!c.changes) {
      EXPECT_EQ(record.phase, c.from);
      EXPECT_TRUE(record.recording_started_at.has_value());
      // Abandoning is meant for the processing phase. From recording it returns nothing and leaves
      // phase, start time and error alone, so there is no snapshot to check.
      continue;
    }
    EXPECT_EQ(record.phase, AppPhase::idle);
    EXPECT_FALSE(record.recording_started_at.has_value());
    EXPECT_EQ(snapshot->state, "idle");
    EXPECT_EQ(snapshot->last_error, c.error_after);
    EXPECT_EQ(snapshot->last_result, record.last_result);
  }
}

TEST_F(SharedAppTest, StoppingTheRecorder) {
  struct Case {
    const char* name;
    AppPhase phase;
    bool capture_running;
    // How long the take has lasted when it is stopped. It is added to the time passed to
    // stop_recorder, so the clock itself need not move.
    std::chrono::milliseconds held;
    std::optional<std::string> error;
    bool under_half_second;
  };
  // The limit of half a second is exclusive: 499 ms without capture is "recording too short",
  // while 500 ms is "no audio captured". With a capture running, a 200 ms take is no error and is
  // just marked as under half a second.
  const Case cases[] = {
      {"idle", AppPhase::idle, true, 2s, "not recording", false},
      {"already processing", AppPhase::processing, true, 2s, "not recording", false},
      {"short take without capture", AppPhase::recording, false, 499ms, "recording too short", true},
      {"long take without capture", AppPhase::recording, false, 500ms, "no audio captured", false},
      {"short take with capture", AppPhase::recording, true, 200ms, std::nullopt, true},
      {"long take with capture", AppPhase::recording, true, 3s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedAppRecord record;
    record.phase = c.phase;
    record.recording_started_at = fx.clock->now();
    auto commands = support::unbounded_channel<recorder::StopCommand>(fx.clock);
    // Holding a command sender is what marks a running capture. Without it the stop has nobody to
    // ask for audio and fails.
    if (c.capture_running) record.recorder.commands = std::move(commands.sender);

    auto stopped = stop_recorder(record, fx.clock->now() + c.held);
    if (c.error) {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error(), *c.error);
      EXPECT_EQ(is_recording_too_short(stopped.error()), *c.error == "recording too short");
      // A failed stop still moves a recording to processing, so the caller has to bring the state
      // back to idle. From idle or processing the phase stays as it was.
      EXPECT_EQ(record.phase, c.phase == AppPhase::recording ? AppPhase::processing : c.phase);
      continue;
    }
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(stopped->under_half_second, c.under_half_second);
    EXPECT_EQ(record.phase, AppPhase::processing);
    EXPECT_FALSE(record.recorder.commands.has_value());
    // The capture thread got the stop and its reply reaches the returned channel.
    auto reply_to = commands.receiver.try_recv();
    ASSERT_TRUE(reply_to.has_value());
    // Plays the capture thread's part: the stop command is itself the way to reply, and what is
    // sent on it must come out of the channel that stop_recorder returned.
    ASSERT_TRUE(reply_to->send(recorder::CapturedAudio{{0.25f, -0.25f}, 48000}).has_value());
    auto audio = stopped->audio.try_recv();
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->sample_rate, 48000u);
  }
}

// A start is blocked while fewer than 300 ms have passed since the last finish: 10299 - 10000 =
// 299 blocks, 300 does not. A last finish of 0 never blocks, nor does a current time before the
// last finish.
TEST_F(SharedAppTest, AStartSoonAfterAFinishIsBlockedByTheCycleGap) {
  struct Case {
    std::uint64_t last_finish;
    std::uint64_t now;
    bool blocked;
  };
  const Case cases[] = {
      {10'000, 10'000, true}, {10'000, 10'299, true}, {10'000, 10'300, false},
      {0, 5'000, false},      {10'000, 9'000, false},  // clock set back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "last " << c.last_finish << " now " << c.now);
    last_finish_ms().store(c.last_finish);
    EXPECT_EQ(cycle_gap_blocks_start(c.now), c.blocked);
  }
  // This value is shared by the whole process, not owned by the fixture. Setting it back to 0
  // keeps the 10000 from reaching later tests.
  last_finish_ms().store(0);
  EXPECT_TRUE(
      logger.sink().contains(support::log::Level::Info, "[record] start skipped — too soon after last finish (299ms)"));
}

// A normal start asks the dictation to apply the cycle gap check, which shows as "cycle_gap=true"
// in the recorded call. Both functions pass straight to the registered dictation, in the order
// they were called.
TEST_F(SharedAppTest, BeginRecordingStartsThroughThePipelineWithTheGuardOn) {
  begin_recording(shared, fx.app);
  finish_recording(shared, fx.app, nullptr);
  EXPECT_EQ(dictation->calls(), (std::vector<std::string>{"start cycle_gap=true", "finish"}));
}

}  // namespace
}  // namespace hesk::shell
