#include "desktop/shell/hotkeys/long_dictation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/hotkeys/long_dictation_hotkey.h"
#include "desktop/shell/hotkeys/record_key.h"
#include "desktop/shell/tests/hotkey_fixture.h"

namespace hesk::shell {
namespace {

using support::log::Level;

class LongDictationTest : public testing::HotkeyTest {
 protected:
  void space() {
    on_long_dictation_hotkey(context);
    await_threads();
  }
  void press() {
    on_record_key_press(context);
    await_threads();
  }
  void release() {
    on_record_key_release(context);
    await_threads();
  }
  // "locked,lock_pending,swallow_release,finishing" as 0s and 1s.
  std::string flags() const {
    std::string out;
    // The order of this list is the order of the digits, so "0100" means that a lock is pending
    // and nothing else is set.
    for (const auto& flag : {long_dictation->locked, long_dictation->lock_pending, long_dictation->swallow_release,
                             long_dictation->finishing}) {
      out += flag->load() ? '1' : '0';
    }
    return out;
  }
};

TEST_F(LongDictationTest, SpaceLocksTheTakeAndAnnouncesItOnce) {
  struct Case {
    const char* name;
    AppPhase phase;
    bool meeting_mode;
    // Then the record key is pressed (the start records and locks a pending lock).
    bool then_press;
    int space_presses;
    std::size_t locked_events;
    std::string flags_after;  // locked, lock_pending, swallow_release, finishing
  };
  const Case cases[] = {
      {"twice while recording", AppPhase::recording, false, false, 2, 1, "1000"},
      {"before the start, then the start", AppPhase::idle, false, true, 1, 1, "1000"},
      {"before the start, no start yet", AppPhase::idle, false, false, 1, 0, "0100"},
      {"while processing", AppPhase::processing, false, false, 1, 0, "0000"},
      {"in meeting mode", AppPhase::recording, true, false, 1, 0, "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one state, so the flags left by the row before are cleared first.
    reset_long_dictation(fx.app);
    fx.shell->clear_log();
    logger.sink().clear();
    set_phase(c.phase);
    meeting->active->store(c.meeting_mode);
    start_records_like_the_pipeline();
    // Counted after the reset and before the first Space, so the difference belongs to this row.
    const std::size_t before = emitted_count("long-dictation-locked");
    for (int i = 0; i < c.space_presses; ++i) space();
    if (c.then_press) press();
    EXPECT_EQ(emitted_count("long-dictation-locked") - before, c.locked_events);
    EXPECT_EQ(flags(), c.flags_after);
    if (c.meeting_mode) {
      EXPECT_TRUE(logger.sink().contains(
          Level::Info, "[hotkey] long dictation hotkey ignored — meeting capture owns the record key"));
    }
    meeting->active->store(false);
  }
}

TEST_F(LongDictationTest, TheStoppingPressFinishesAndItsReleaseAndLaterPressesDoNothing) {
  set_phase(AppPhase::recording);
  space();
  ASSERT_EQ(flags(), "1000");
  // Releases while locked keep the take recording.
  release();
  // The phase was set directly, without a start, so an empty list means that the release did not
  // finish the take.
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_TRUE(
      logger.sink().contains(Level::Info, "[hotkey] record key released while long dictation locked — keep listening"));

  finish_processes_like_the_pipeline();
  press();
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"});
  EXPECT_EQ(emitted_count("long-dictation-unlocked"), 1u);
  // The lock is gone, while swallow_release and finishing are set: the key is still down and the
  // take is still being processed.
  EXPECT_EQ(flags(), "0011");

  release();
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"}) << "the stopping press's release is swallowed";
  // The release used up swallow_release. Finishing remains, which is why the next press does
  // nothing.
  EXPECT_EQ(flags(), "0001");

  press();  // during the long take's processing
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"finish"});
  EXPECT_EQ(phase(), AppPhase::processing);

  clear_long_dictation_finishing(fx.app, "normal_done");
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[hotkey] long dictation finishing cleared (normal_done)"));
  EXPECT_EQ(flags(), "0000");
  press();  // now an ordinary press during processing: abandons for a fresh take
  // With finishing cleared, the same press in the same phase starts a new take.
  EXPECT_EQ(dictation->calls(), (std::vector<std::string>{"finish", "start cycle_gap=false"}));
}

TEST_F(LongDictationTest, AResetAnnouncesTheUnlockOnlyWhenSomethingWasSet) {
  reset_long_dictation(fx.app);
  clear_long_dictation_finishing(fx.app, "normal_done");
  // With no flag set, neither call emits an event or logs a line.
  EXPECT_TRUE(fx.shell->emitted().empty());
  EXPECT_FALSE(logger.sink().contains(Level::Debug, "long dictation finishing cleared"));

  // Each flag is set alone, so any one of the four is enough to make the reset announce the
  // unlock.
  for (testing::LongDictationFlag flag : {&LongDictationState::locked, &LongDictationState::lock_pending,
                                          &LongDictationState::swallow_release, &LongDictationState::finishing}) {
    (long_dictation.get()->*flag)->store(true);
    const std::size_t before = emitted_count("long-dictation-unlocked");
    reset_long_dictation(fx.app);
    EXPECT_EQ(emitted_count("long-dictation-unlocked"), before + 1);
    EXPECT_EQ(flags(), "0000");
  }
}

TEST_F(LongDictationTest, WithoutTheStateRegisteredTheFunctionsDoNothing) {
  // A second app without the long dictation state, since the fixture's own app has it registered.
  testing::AppFixture bare;
  emit_long_dictation_locked(bare.app);
  reset_long_dictation(bare.app);
  clear_long_dictation_finishing(bare.app, "normal_done");
  EXPECT_TRUE(bare.shell->emitted().empty());
}

}  // namespace
}  // namespace hesk::shell
