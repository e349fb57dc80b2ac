#include "desktop/shell/hotkeys/record_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/shell/hotkeys/hotkey_phase_read.h"
#include "desktop/shell/tests/hotkey_fixture.h"
#include "support/base/panic.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

// Matches a whole recorded call, arguments included, wherever it stands in the list.
bool has_call(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class RecordKeyTest : public testing::HotkeyTest {};

TEST_F(RecordKeyTest, AHoldStartsOnPressAndFinishesOnRelease) {
  start_records_like_the_pipeline();
  finish_processes_like_the_pipeline();
  bool pending_during_start = false;
  // The hook already installed is copied into the capture before the assignment replaces it, so
  // the pipeline-like start still runs after the flag has been sampled.
  dictation->on_start_entered = [&, entered = dictation->on_start_entered](SharedApp& app) {
    pending_during_start = record_press_pending();
    entered(app);
  };
  on_record_key_press(context);
  await_threads();
  EXPECT_TRUE(pending_during_start) << "a release meanwhile must see the press";
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"start cycle_gap=true"});
  EXPECT_FALSE(record_press_pending());
  EXPECT_EQ(phase(), AppPhase::recording);

  on_record_key_release(context);
  await_threads();
  const auto calls = dictation->calls();
  // The start, the microphone clean-up and the finish. The last two are looked up without regard
  // to their order.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(has_call(calls, "mic_cleanup record_hotkey_release"));
  EXPECT_TRUE(has_call(calls, "finish"));
  EXPECT_EQ(crumb_count("queued_finish:request:release_before_start"), 0u);
}

// The start takes 390 ms and the release comes while it sleeps, so the finish has to wait for the
// recording phase instead of being lost.
TEST_F(RecordKeyTest, ATapShorterThanASlowStartIsFinishedOnceTheStartHasRecorded) {
  start_records_like_the_pipeline(390ms);
  finish_processes_like_the_pipeline();
  on_record_key_press(context);
  ASSERT_TRUE(dictation->wait_for_calls(1));
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));  // the start sleeps
  on_record_key_release(context);
  // The release finds idle with the press pending and queues the finish; its worker polls.
  ASSERT_TRUE(fx.clock->wait_for_waiters(2, testing::kRealBound));
  EXPECT_EQ(crumb_count("queued_finish:request:release_before_start"), 1u);
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[hotkey] release arrived before recording started — queue finish"));
  // Time moves only while both the start and the worker wait on it, until the start is over.
  step_clock(15, 25ms, 2);
  fx.clock->advance(25ms);
  // Time must stand still until the press thread is gone; from then on the worker is the one
  // thread left to drive.
  ASSERT_TRUE(wait_for_hotkey_threads(testing::kRealBound, 1)) << "the press thread ends once its start has";
  run_clock_until_threads_end(25ms);

  const auto calls = dictation->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 1) << "one finish, whoever saw the request first";
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[hotkey] queued finish recovered after"));
  auto recovered = diagnostics_of("hotkey.queued_finish_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_GE(recovered[0].context["wait_ms"].as_u64().value_or(0), 390u) << "measured from the release, on the clock";
  EXPECT_FALSE(finish_queued());
  EXPECT_FALSE(queued_finish_worker());
  EXPECT_FALSE(record_press_pending());
}

// The microphone clean-up runs on every ordinary release, even when there is no take to finish.
TEST_F(RecordKeyTest, AReleaseWhileIdleWithNothingPendingQueuesNothing) {
  on_record_key_release(context);
  await_threads();
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"mic_cleanup record_hotkey_release"});
  EXPECT_FALSE(finish_queued());
  EXPECT_FALSE(queued_finish_worker());
  for (const auto& crumb : crumbs()) EXPECT_FALSE(crumb.starts_with("queued_finish")) << crumb;
}

// A press during processing abandons that run: the app goes back to idle, and the new take starts
// without the cycle gap. The leftovers set up below must all be gone by the end.
TEST_F(RecordKeyTest, APressWhileProcessingShowsIdleThenStartsAtOnceWithoutTheGap) {
  ASSERT_TRUE(setup_tray(fx.app, shared).has_value());
  set_phase(AppPhase::processing);
  on_event_loop([&] { refresh_tray(fx.app, "processing"); });
  ASSERT_EQ(fx.shell->tray_state(kTrayId)->menu, build_tray_menu("processing"));
  last_finish_ms() = diag_now_ms(*fx.clock);  // a gap-guarded start would be refused now
  // These four flags stand for a take that was still winding down. Left set, they would describe
  // the abandoned run while the new one is under way.
  finish_queued() = true;
  queued_finish_worker() = true;
  recording_start_in_flight() = true;
  long_dictation->lock_pending->store(true);
  // What the user sees when the new take begins.
  std::optional<platform::fake::FakeTrayState> tray_at_start;
  std::vector<platform::fake::EmittedEvent> events_at_start;
  std::vector<std::string> crumbs_at_start;
  // Takes its snapshots at the moment the start is entered, which proves that the reset comes
  // before the new take and not merely some time during the press.
  dictation->on_start_entered = [&](SharedApp&) {
    tray_at_start = fx.shell->tray_state(kTrayId);
    events_at_start = fx.shell->emitted();
    crumbs_at_start = crumbs();
  };
  fx.shell->clear_log();
  // Taken just before the press, so the loop below picks out the events that the press itself
  // caused.
  const std::size_t emitted_before = fx.shell->emitted().size();

  on_record_key_press(context);
  // The tray is changed on the event loop, which this thread plays.
  ASSERT_TRUE(fx.shell->fake_main_thread().wait_for_pending(1, testing::kRealBound));
  fx.shell->fake_main_thread().run_pending();
  await_threads();

  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"start cycle_gap=false"});
  ASSERT_TRUE(tray_at_start);
  EXPECT_EQ(tray_at_start->menu, build_tray_menu("idle"));
  EXPECT_EQ(tray_at_start->title, "");
  std::vector<std::string> new_events;
  for (std::size_t i = emitted_before; i < events_at_start.size(); ++i) new_events.push_back(events_at_start[i].name);
  // The long-dictation unlock goes out before the idle state, and both before the start.
  EXPECT_EQ(new_events, (std::vector<std::string>{"long-dictation-unlocked", "app-state"}));
  EXPECT_EQ(*events_at_start.back().payload["state"].get_string(), "idle");
  EXPECT_NE(std::find(crumbs_at_start.begin(), crumbs_at_start.end(), "status_bar:sync:idle"), crumbs_at_start.end());
  EXPECT_NE(
      std::find(crumbs_at_start.begin(), crumbs_at_start.end(), "cancel_processing:record_pressed_during_processing"),
      crumbs_at_start.end());
  EXPECT_TRUE(logger.sink().contains(Level::Info,
                                     "[record] processing run abandoned, reset to idle "
                                     "(reason=record_pressed_during_processing)"));
  EXPECT_FALSE(finish_queued());
  EXPECT_FALSE(queued_finish_worker());
  EXPECT_FALSE(recording_start_in_flight());
  EXPECT_FALSE(long_dictation->lock_pending->load());
}

// Either flag alone is enough to make the press do nothing, so each is tried by itself.
TEST_F(RecordKeyTest, APressWhileALongDictationFinishesChangesNothing) {
  for (testing::LongDictationFlag flag : {&LongDictationState::swallow_release, &LongDictationState::finishing}) {
    SCOPED_TRACE(flag == &LongDictationState::finishing ? "finishing" : "swallow_release");
    set_phase(AppPhase::processing);
    (long_dictation.get()->*flag)->store(true);
    const std::size_t emitted = fx.shell->emitted().size();
    on_record_key_press(context);
    await_threads();
    EXPECT_TRUE(dictation->calls().empty());
    EXPECT_EQ(phase(), AppPhase::processing);
    EXPECT_EQ(fx.shell->emitted().size(), emitted);
    // The ignored press must not use up the flag, which is left for the long dictation's own
    // handling.
    EXPECT_TRUE((long_dictation.get()->*flag)->load());
    EXPECT_TRUE(
        logger.sink().contains(Level::Debug, "[hotkey] record press ignored while long dictation is finishing"));
    EXPECT_FALSE(record_press_pending());
    (long_dictation.get()->*flag)->store(false);
  }
}

// The retries of the press add up to 2000 ms on the manual clock. After that the press gives up
// and clears its pending flag, so a later release does not take it for a start on its way.
TEST_F(RecordKeyTest, APressWithTheLockHeldPastTwoSecondsIsDropped) {
  {
    auto held = shared->record.lock();
    on_record_key_press(context);
    // The lock stays held by this thread until the press thread has ended, so no try can succeed.
    step_clock(kHotkeyLockTries, kHotkeyLockRetry);
    await_threads();
  }
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[hotkey] start skipped — shared app lock busy for 2000ms"));
  EXPECT_EQ(logger.sink().count(Level::Debug, "[hotkey] start waiting for shared app lock"), 1u)
      << "once per read, however many tries";
  EXPECT_EQ(crumb_count("lock_busy:start"), 1u);
  EXPECT_FALSE(record_press_pending());
}

// With the phase unreadable, the pending flag decides the reason given: a pending press means the
// start has yet to record, while without one the state is simply unknown. A guarded finish is
// queued either way.
TEST_F(RecordKeyTest, AReleaseWithTheLockHeldIsQueuedAsAGuardedFinish) {
  struct Case {
    const char* name;
    bool press_pending;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {"press pending", true, "release_lock_busy", "[hotkey] release arrived before recording started — queue finish"},
      {"nothing pending", false, "release_state_unknown",
       "[hotkey] release could not read state — queue guarded finish retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.sink().clear();
    diagnostics.clear();
    record_press_pending() = c.press_pending;
    {
      auto held = shared->record.lock();
      on_record_key_release(context);
      // The release's read gives up; its worker then polls the busy lock to its time-out.
      step_clock(kHotkeyLockTries, kHotkeyLockRetry);
      // Still inside the lock's scope, so the worker never gets to read a phase and its time-out
      // reports "lock_busy" as the state.
      run_clock_until_threads_end(25ms);
    }
    EXPECT_TRUE(logger.sink().contains(Level::Warn, "[hotkey] finish skipped — shared app lock busy for 2000ms"));
    EXPECT_TRUE(logger.sink().contains(Level::Info, c.line));
    EXPECT_EQ(crumb_count(std::string("queued_finish:request:") + c.reason), 1u);
    auto timeouts = diagnostics_of("hotkey.queued_finish_timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(*timeouts[0].context["state"].get_string(), "lock_busy");
    EXPECT_EQ(*timeouts[0].context["reason"].get_string(), c.reason);
    record_press_pending() = false;
  }
}

TEST_F(RecordKeyTest, APanicInThePressThreadStillClearsThePendingPress) {
  // The panic unwinds through a held guard and poisons the lock, so this covers two things at
  // once: the flag's clean-up and the next press meeting a poisoned lock.
  dictation->on_start = [](SharedApp& app) {
    auto guard = app.record.lock();
    support::panic("start fell over under the dictation lock");
  };
  on_record_key_press(context);
  await_threads();
  EXPECT_FALSE(record_press_pending());
  ASSERT_TRUE(shared->record.is_poisoned());

  // The record key is not dead for the rest of the run: the next press reads through the lock.
  start_records_like_the_pipeline();
  on_record_key_press(context);
  await_threads();
  EXPECT_EQ(dictation->calls(), (std::vector<std::string>{"start cycle_gap=true", "start cycle_gap=true"}));
  EXPECT_EQ(phase(), AppPhase::recording);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[lock] recovering poisoned SharedApp lock for start"));
  // Poisoned is not busy: the read went through at once and no skipped start was noted.
  EXPECT_EQ(crumb_count("lock_busy:start"), 0u);
}

// In meeting mode the key works as a mute: the press stops the meeting and cancels the current
// chunk, and no call reaches dictation.
TEST_F(RecordKeyTest, InMeetingModeAPressMutesAndItsReleaseOnlyEmitsTheState) {
  meeting->active->store(true);
  set_phase(AppPhase::recording);
  on_record_key_press(context);
  // Checked before the threads are awaited, because the stop flag and the new generation are set
  // during the press call itself.
  EXPECT_TRUE(meeting->stopping->load());
  EXPECT_EQ(meeting->generation->load(), 1u);
  EXPECT_FALSE(record_press_pending()) << "a mute is no press of a take";
  await_threads();
  EXPECT_EQ(phase(), AppPhase::idle) << "the chunk was cancelled";
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[meeting_mode] recording cancelled — reason=hotkey mute"));
  // Counted once the press has settled, so the increase of one below belongs to the release alone.
  const std::size_t states = emitted_count("meeting-stt-state");

  on_record_key_release(context);
  await_threads();
  EXPECT_EQ(emitted_count("meeting-stt-state"), states + 1);
  EXPECT_TRUE(dictation->calls().empty()) << "no clean-up, no finish";

  // With meeting mode stopping, the next press is an ordinary one.
  on_record_key_press(context);
  await_threads();
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"start cycle_gap=true"});
}

}  // namespace
}  // namespace hesk::shell
