/*
 * Fires the press, release and cancel handlers of the assistant's hotkey and checks what reaches a
 * recording dictation, the log and the shared phase. The handlers leave work to threads, so the
 * tests wait for those to end before they judge the outcome. Flags such as kelo_recording() and
 * record_press_pending() are set beforehand, as the handlers depend on them or change them.
 */
#include "desktop/shell/hotkeys/assistant_hotkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/tests/hotkey_fixture.h"
#include "support/base/panic.h"

namespace hesk::shell {
namespace {

using support::log::Level;

class AssistantHotkeyTest : public testing::HotkeyTest {};

TEST_F(AssistantHotkeyTest, APressStartsAnAssistantTakeFromIdleOnly) {
  struct Case {
    AppPhase phase;
    bool starts;
  };
  for (const Case& c :
       {Case{AppPhase::idle, true}, Case{AppPhase::recording, false}, Case{AppPhase::processing, false}}) {
    SCOPED_TRACE(phase_label(c.phase));
    set_phase(c.phase);
    // Both flags begin opposite to what a start leaves behind, so a started take must flip both
    // and a refused press must leave both as they are.
    kelo_recording() = false;
    kelo_followup() = true;
    // The call list grows over the three cases, so each one compares the difference: 1 from idle,
    // 0 otherwise.
    const std::size_t calls = dictation->calls().size();
    on_kelo_hotkey_press(context);
    await_threads();
    EXPECT_FALSE(record_press_pending());
    EXPECT_EQ(dictation->calls().size() - calls, c.starts ? 1u : 0u);
    EXPECT_EQ(kelo_recording().load(), c.starts);
    EXPECT_EQ(kelo_followup().load(), !c.starts);
  }
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"start cycle_gap=true"});
}

TEST_F(AssistantHotkeyTest, AReleaseBeforeTheStartIsQueuedAndFinishedOnceRecording) {
  record_press_pending() = true;  // the assistant press is still starting
  on_kelo_hotkey_release(context);
  // The worker must be waiting on the clock before the phase changes; this shows that the release
  // was queued and not finished at once.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));  // the queued worker polls
  EXPECT_EQ(crumb_count("queued_finish:request:kelo_release_before_start"), 1u);
  set_phase(AppPhase::recording);
  run_clock_until_threads_end(std::chrono::milliseconds(25));
  const auto calls = dictation->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mic_cleanup kelo_hotkey_release"), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 1);
  EXPECT_TRUE(logger.sink().contains(Level::Info, "reason=kelo_release_before_start"));
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[hotkey] release arrived")) << "no lines of its own";
}

TEST_F(AssistantHotkeyTest, ACancelWhileIdleOnlyClearsTheAssistantFlags) {
  kelo_recording() = true;
  kelo_followup() = true;
  // The 5 is a marker: it would be replaced if the path that cancels a recording ran.
  last_finish_ms() = 5;
  on_kelo_hotkey_cancel(context);
  await_threads();
  EXPECT_FALSE(kelo_recording());
  EXPECT_FALSE(kelo_followup());
  EXPECT_EQ(last_finish_ms(), 5u) << "no cancel of a recording ran";
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(AssistantHotkeyTest, ACancelWhileRecordingThrowsTheTakeAway) {
  set_phase(AppPhase::recording);
  kelo_recording() = true;
  on_kelo_hotkey_cancel(context);
  await_threads();
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[meeting_mode] recording cancelled — reason=kelo ctrl shortcut"));
  EXPECT_TRUE(dictation->calls().empty()) << "a cancel, not a finish";
}

TEST_F(AssistantHotkeyTest, APanicInAThreadIsCaughtByItsGuard) {
  struct Case {
    const char* guard;
    std::function<void()> fire;
  };
  // Each thread must swallow its own panic and leave one crumb naming its guard. The pending flag
  // has to be clear afterwards even though the start never completed.
  dictation->on_start = [](SharedApp&) { support::panic("assistant start fell over"); };
  dictation->on_finish = [](SharedApp&) { support::panic("assistant finish fell over"); };
  const Case cases[] = {
      {"kelo.start",
       [&] {
         set_phase(AppPhase::idle);
         on_kelo_hotkey_press(context);
       }},
      {"kelo.finish",
       [&] {
         set_phase(AppPhase::recording);
         on_kelo_hotkey_release(context);
       }},
      {"kelo.cancel",
       [&] {
         // A recorder handle whose command sender lost its channel: the stop panics under the lock.
         {
           auto guard = shared->record.lock();
           guard->phase = AppPhase::recording;
           guard->recorder.commands.emplace();
         }
         on_kelo_hotkey_cancel(context);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guard);
    c.fire();
    await_threads();
    EXPECT_EQ(crumb_count(std::string("guard:recovered:") + c.guard), 1u);
    EXPECT_FALSE(record_press_pending());
  }
}

}  // namespace
}  // namespace hesk::shell
