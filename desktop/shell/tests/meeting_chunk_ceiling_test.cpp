/*
 * Drives the meeting chunk ceiling and the meeting-mode cancel against fake dictation, a fake
 * shell and a clock the test moves by hand. A ceiling test spawns the task, waits until it sleeps
 * on the clock, moves the clock, joins the task and then looks at the dictation calls. A cancel
 * test puts the shared record into a phase, calls the cancel and compares the phase, the emitted
 * events, the log and the live hotkey threads. The clock must be moved only once the task sleeps
 * on it, or a sleep begun later could count from the moved time.
 */
#include "desktop/shell/meeting/meeting_chunk_ceiling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/hotkeys/mic_cleanup.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/tests/hotkey_fixture.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

class MeetingChunkTest : public testing::HotkeyTest {
 protected:
  // A ceiling does nothing while meeting mode is inactive, so the flag must be set before a test
  // spawns one.
  MeetingChunkTest() {
    meeting->active->store(true);
    finish_processes_like_the_pipeline();
  }
  // The in-progress recording is kept outside the fixture, so one left behind would leak into the
  // next test.
  ~MeetingChunkTest() override { reset_in_progress_for_tests(); }

  // The generation is read at spawn time and handed over as a value; a later change to the counter
  // makes this ceiling stale.
  support::JoinHandle<void> ceiling() {
    return spawn_meeting_time_ceiling(*meeting, meeting->generation->load(), shared, backend, fx.app);
  }
  // Moves the clock to `at` after the first ceiling started, once a ceiling sleeps.
  void advance_to(support::Duration at) {
    // One sleeper satisfies this wait, so a test with two ceilings has to wait for the second
    // itself. A failed assertion here leaves only this helper, not the test.
    ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
    // The time is absolute, counted from the origin: advance_to(10s) and then advance_to(30s) ends
    // at 30 s, not at 40 s.
    fx.clock->set(origin + at);
  }
  // The bound runs on the real clock, so a task that never ends fails the test instead of hanging
  // it.
  void join(support::JoinHandle<void>& task) {
    ASSERT_TRUE(task.join_until(std::chrono::steady_clock::now() + testing::kRealBound).has_value());
  }

  // A recording take whose recorder answers a stop on `stops`.
  support::Receiver<recorder::StopCommand> recording_with_recorder() {
    // The test plays the recorder: the sending end goes into the shared record, and the receiving
    // end comes back to the test, which can answer the stop or hold it back.
    auto commands = support::unbounded_channel<recorder::StopCommand>(fx.clock);
    auto guard = shared->record.lock();
    guard->phase = AppPhase::recording;
    guard->recorder.commands = std::move(commands.sender);
    guard->recorder.clock = fx.clock;
    return std::move(commands.receiver);
  }

  std::vector<std::string> emitted_since(std::size_t from) const {
    std::vector<std::string> names;
    auto events = fx.shell->emitted();
    for (std::size_t i = from; i < events.size(); ++i) names.push_back(events[i].name);
    return names;
  }

  // Read while the fixture is built, before a test can spawn a ceiling, so the first ceiling's
  // sleep and advance_to count from the same instant.
  support::SteadyTime origin = fx.clock->now();
};

TEST_F(MeetingChunkTest, AChunkStillRecordingAtTheCeilingIsFinished) {
  set_phase(AppPhase::recording);
  auto task = ceiling();
  advance_to(29s);
  EXPECT_TRUE(dictation->calls().empty());
  // The wait inside this call needs a ceiling that is still asleep, so it also proves that 29 s
  // did not end it.
  advance_to(30s);
  join(task);
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"});
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[meeting_mode] time ceiling (30s) — finishing chunk"));
}

// A ceiling is not tied to the chunk it was spawned for: on waking it looks at what is recording
// then. The first sleeps from 0 s to 30 s and finishes the chunk begun at 11 s; the second sleeps
// from 11 s to 41 s.
TEST_F(MeetingChunkTest, AnEarlierChunksCeilingFinishesTheChunkRecordingWhenItWakes) {
  set_phase(AppPhase::recording);
  auto first = ceiling();
  advance_to(10s);
  set_phase(AppPhase::idle);  // the first chunk ended after 10 s
  advance_to(11s);
  set_phase(AppPhase::recording);  // the second began at 11 s
  auto second = ceiling();
  // Both must be asleep before the jump to 30 s. A second ceiling that began its sleep after the
  // jump would wake later than 41 s.
  ASSERT_TRUE(fx.clock->wait_for_waiters(2, testing::kRealBound));
  advance_to(30s);
  join(first);
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"}) << "the second chunk, 19 s after its start";
  // The finish has moved the phase on to processing, which is why the second ceiling makes no
  // further call.
  EXPECT_EQ(phase(), AppPhase::processing);
  advance_to(41s);
  join(second);
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"}) << "its own ceiling finds no chunk recording";
}

TEST_F(MeetingChunkTest, ACeilingAfterMeetingModeMovedOnDoesNothing) {
  struct Case {
    const char* name;
    std::function<void(MeetingModeState&)> change;
  };
  const Case cases[] = {
      {"left", [](MeetingModeState& m) { m.active->store(false); }},
      {"stopping", [](MeetingModeState& m) { m.stopping->store(true); }},
      {"stopped and entered again", [](MeetingModeState& m) { m.generation->fetch_add(1); }},
  };
  set_phase(AppPhase::recording);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the flags an earlier case changed. The generation needs no reset, because ceiling()
    // reads its current value.
    meeting->active->store(true);
    meeting->stopping->store(false);
    auto task = ceiling();
    // The change must follow the spawn: a ceiling spawned at generation 4 then wakes to find 5 and
    // gives up.
    c.change(*meeting);
    ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
    // A relative step, since the clock keeps the time that earlier cases added.
    fx.clock->advance(kMeetingChunkCeiling);
    join(task);
  }
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_FALSE(logger.sink().contains(Level::Info, "time ceiling"));
}

TEST_F(MeetingChunkTest, ACancelWhileIdleDoesTheBookkeepingOnly) {
  // The phase stays idle while the leftovers of a take are set up: an in-progress recording, the
  // problem-start flag, a route and the long-dictation lock. The cancel has to clear them without
  // announcing a state change.
  begin_in_progress_recording(fx.app, "s-1");
  ASSERT_TRUE(in_progress_active());
  developer_problem_start() = true;
  *routes->route.lock() = RecordingRoute::meeting;
  long_dictation->locked->store(true);

  cancel_meeting_mode_recording(shared, fx.app, "leave meeting");

  // The clock has not moved, so the finish time must equal the present exactly.
  EXPECT_EQ(last_finish_ms(), diag_now_ms(*fx.clock));
  EXPECT_FALSE(long_dictation->locked->load());
  EXPECT_FALSE(in_progress_active());
  EXPECT_FALSE(developer_problem_start());
  EXPECT_EQ(*routes->route.lock(), RecordingRoute::none);
  EXPECT_EQ(emitted_names(), std::vector<std::string>{"long-dictation-unlocked"}) << "only the lock's own reset";
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[meeting_mode]"));
  EXPECT_FALSE(logger.sink().contains(Level::Warn, "[meeting_mode]"));
}

TEST_F(MeetingChunkTest, ACancelDuringProcessingLeavesTheRunAlone) {
  set_phase(AppPhase::processing);
  // A marker text, which would be lost if the cancel reset the record of a run still being
  // processed.
  shared->record.lock()->last_error = "kept";
  cancel_meeting_mode_recording(shared, fx.app, "mute");
  auto guard = shared->record.lock();
  EXPECT_EQ(guard->phase, AppPhase::processing);
  EXPECT_EQ(guard->last_error, "kept");
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(MeetingChunkTest, ACancelWhileRecordingStopsTheRecorderAndAnnouncesIdleAfterTheLock) {
  // Kept for the whole test, because dropping the receiving end would close the channel the stop
  // is sent on.
  auto stops = recording_with_recorder();
  cancel_meeting_mode_recording(shared, fx.app, "mute");
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_EQ(emitted_names(), (std::vector<std::string>{"app-state", "meeting-stt-state"}));
  EXPECT_EQ(*fx.shell->emitted().front().payload["state"].get_string(), "idle");
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[meeting_mode] recording cancelled — reason=mute"));

  // The recorder got the stop; its reply goes to the drain thread, which lets it go.
  auto reply = stops.try_recv();
  ASSERT_TRUE(reply.has_value());
  // The one live thread is the drain, still waiting for the reply.
  EXPECT_EQ(live_hotkey_threads(), 1u);
  ASSERT_TRUE(reply->send(recorder::CapturedAudio{std::vector<float>(1600, 0.f), 16000}).has_value());
  await_threads();
}

TEST_F(MeetingChunkTest, TheCancelLetsGoOfTheLockBeforeItAnnounces) {
  ASSERT_TRUE(setup_tray(fx.app, shared).has_value());
  on_event_loop([] {});
  set_phase(AppPhase::recording);
  // The cancel needs a thread of its own: it blocks until the event loop applies the tray change,
  // and this thread runs that loop, so a direct call would never return.
  spawn_hotkey_thread("test-cancel", [this] { cancel_meeting_mode_recording(shared, fx.app, "mute"); });
  // The tray's change waits for the event loop, which this thread plays: the cancel is inside its
  // announcements now.
  ASSERT_TRUE(fx.shell->fake_main_thread().wait_for_pending(1, testing::kRealBound));
  // The lock is tried while the cancel is stuck in its announcements, and let go at the end of the
  // statement.
  EXPECT_TRUE(shared->record.try_lock().has_value()) << "announced while holding the dictation lock";
  // The tray change lies between the two events, so the second cannot have gone out yet.
  EXPECT_EQ(emitted_names(), std::vector<std::string>{"app-state"});
  fx.shell->fake_main_thread().run_pending();
  await_threads();
  EXPECT_EQ(emitted_names(), (std::vector<std::string>{"app-state", "meeting-stt-state"}));
  EXPECT_EQ(fx.shell->tray_state(kTrayId)->menu, build_tray_menu("idle"));
}

TEST_F(MeetingChunkTest, TheDrainGivesUpOnARecorderThatNeverAnswers) {
  auto stops = recording_with_recorder();
  cancel_meeting_mode_recording(shared, fx.app, "mute");
  auto reply = stops.try_recv();
  ASSERT_TRUE(reply.has_value());  // held, never answered
  // The drain's wait must have begun before the clock moves, or the step below would not count
  // against it in full.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
  // One millisecond short of the limit the drain is still alive; the step after it completes the
  // wait and ends the thread.
  fx.clock->advance(kStoppedAudioWait - 1ms);
  EXPECT_EQ(live_hotkey_threads(), 1u);
  fx.clock->advance(1ms);
  await_threads();
  EXPECT_TRUE(reply->is_closed()) << "the drain let go of the channel";
}

// A failed stop changes the log line and starts no drain; the phase and both events are the same
// as after a stop that worked.
TEST_F(MeetingChunkTest, AFailedStopIsLoggedAndTheStateStillGoesIdle) {
  set_phase(AppPhase::recording);  // no recorder to stop
  cancel_meeting_mode_recording(shared, fx.app, "hotkey mute");
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[meeting_mode] cancel failed (hotkey mute): no audio captured"));
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_EQ(emitted_names(), (std::vector<std::string>{"app-state", "meeting-stt-state"}));
  EXPECT_EQ(live_hotkey_threads(), 0u) << "no channel, no drain";
}

}  // namespace
}  // namespace hesk::shell
