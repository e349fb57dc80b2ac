/*
 * Runs a KeyboardHook on its own thread against a fake key source and checks what it logs,
 * swallows, passes on and grabs. The tests share one path: start the hook, wait until the source
 * runs, deliver keys or change the record key, then close the source, which ends the thread, and
 * join it. The fixture holds the source, the hook, the thread handle and a logger whose recorded
 * lines the tests search.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hotkey/chord_rules.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/virtual_keys.h"
#include "platform/keyboard/fake/fake_key_event_source.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::hotkey {
namespace {

using platform::KeyHookEvent;
using platform::KeyMessage;
using platform::KeyVerdict;
using support::log::Level;

class HookThreadTest : public ::testing::Test {
 protected:
  // The source is closed before the join because the hook thread runs until its source ends;
  // joining first would wait forever. This also covers a test that a failed ASSERT left early, and
  // the thread is gone before the hook and source members are destroyed.
  ~HookThreadTest() override {
    source->close();
    if (thread.joinable()) (void)thread.join();
  }

  // A failed ASSERT here leaves only this helper, not the test that called it.
  void start() {
    thread = hook.start_keyboard_hook(source);
    ASSERT_TRUE(thread.joinable());
  }

  support::log::testing::ScopedRecordingLogger logs;
  std::shared_ptr<platform::fake::FakeKeyEventSource> source = std::make_shared<platform::fake::FakeKeyEventSource>();
  KeyboardHook hook;
  support::ThreadHandle thread;
};

TEST_F(HookThreadTest, AnInstallFailureIsLoggedAndEndsTheThread) {
  struct Case {
    const char* name;
    std::string platform_text;
    const char* logged;
  };
  const Case cases[] = {
      {"with a reason", "access denied", "[hotkey] keyboard hook install failed: access denied"},
      {"without a reason", "", "[hotkey] the keyboard hook install returned an invalid handle"},
  };
  for (const Case& c : cases) {
    // The cases share one sink, so it is cleared to keep the exact count of one error per case
    // meaningful.
    logs.sink().clear();
    auto failing = std::make_shared<platform::fake::FakeKeyEventSource>();
    failing->fail_install(c.platform_text);
    // Each case needs a hook of its own, because a hook starts a thread only once.
    KeyboardHook local;
    support::ThreadHandle handle = local.start_keyboard_hook(failing);
    // Nothing closes this source: the join returns because the failed install ends the thread by
    // itself.
    ASSERT_TRUE(handle.join().has_value()) << c.name;
    EXPECT_EQ(failing->install_calls(), 1) << c.name;  // no retry
    EXPECT_FALSE(failing->uninstalled()) << c.name;
    EXPECT_FALSE(local.record_key_watched()) << c.name;
    EXPECT_EQ(logs.sink().count(Level::Error, c.logged), 1u) << c.name;
    EXPECT_FALSE(logs.sink().contains(Level::Info, "installed")) << c.name;
  }
}

// Whoever keeps an answer of record_key_watched() hears each change, and reads the new answer then.
TEST_F(HookThreadTest, TheWatchListenerHearsTheInstallAndTheEndWithTheAnswerAlreadyChanged) {
  std::vector<bool> heard;
  // Guards heard, since the listener may run on the hook thread while the test reads the list.
  std::mutex heard_lock;
  // The listener asks the hook from inside the notification, so the new state must be stored
  // before the hook notifies, and no lock that record_key_watched() needs may be held then.
  hook.set_on_watch_change([&] {
    std::lock_guard lock(heard_lock);
    heard.push_back(hook.record_key_watched());
  });
  start();
  ASSERT_TRUE(source->wait_until_running());
  {
    // The inner scope releases the lock before set_record_hotkey(), whose notification takes the
    // same lock and would otherwise block.
    std::lock_guard lock(heard_lock);
    EXPECT_EQ(heard, (std::vector<bool>{true}));
  }
  // Caps Lock is already the default record key, yet setting it again is still announced: this is
  // the second true in the final list.
  hook.set_record_hotkey(RecordHotkey{RecordHotkey::CapsLock{}});
  source->close();
  // The last entry, false, is added as the thread ends, so the list is complete only after the
  // join.
  ASSERT_TRUE(thread.join().has_value());
  std::lock_guard lock(heard_lock);
  EXPECT_EQ(heard, (std::vector<bool>{true, true, false}));
}

TEST_F(HookThreadTest, TheHookThreadAppliesTheHookToEveryEventUntilTheSourceEnds) {
  int presses = 0;
  hook.set_hotkey_callback(RECORD_PRESS_CB, [&] { ++presses; });
  EXPECT_FALSE(hook.record_key_watched());
  start();
  ASSERT_TRUE(source->wait_until_running());
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[hotkey] keyboard hook installed — listening for hold hotkey"));
  EXPECT_TRUE(hook.record_key_watched());
  EXPECT_EQ(source->deliver({KeyMessage::KeyDown, vk::kCapital, false}), KeyVerdict::Swallow);
  // A second key-down with no key-up between is swallowed as well but does not count as a new
  // press, so presses stays at 1.
  EXPECT_EQ(source->deliver({KeyMessage::KeyDown, vk::kCapital, false}), KeyVerdict::Swallow);
  EXPECT_EQ(source->deliver({KeyMessage::KeyDown, 65, false}), KeyVerdict::PassOn);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(source->reached_application(), (std::vector<KeyHookEvent>{{KeyMessage::KeyDown, 65, false}}));
  // A source that honours verdicts is not asked to grab.
  EXPECT_TRUE(source->grab_requests().empty());

  source->close();
  ASSERT_TRUE(thread.join().has_value());
  EXPECT_TRUE(source->uninstalled());
  EXPECT_FALSE(hook.record_key_watched());
}

TEST_F(HookThreadTest, OnlyTheFirstStartStartsAThread) {
  start();
  // The second call hands back an empty handle and leaves the first thread running, so the
  // fixture's own handle is still the one to join.
  support::ThreadHandle second = hook.start_keyboard_hook(source);
  EXPECT_FALSE(second.joinable());
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[hotkey] keyboard hook already started"));
  ASSERT_TRUE(source->wait_until_running());
  source->close();
  ASSERT_TRUE(thread.join().has_value());
  EXPECT_EQ(source->install_calls(), 1);
}

TEST_F(HookThreadTest, AnObservingSourceGrabsTheChordsOfTheCurrentRecordKey) {
  source->set_honours_verdicts(false);
  // Refusals are set before the start because the first grab request is made while the hook
  // starts.
  source->refuse_grabs_on({vk::kOemSlash});
  start();
  ASSERT_TRUE(source->wait_until_running());
  hook.set_record_hotkey(RecordHotkey{RecordHotkey::RightOption{}});

  std::vector<std::vector<platform::KeyChord>> requests = source->grab_requests();
  // One request came from the start with the default Caps Lock and one from the change to
  // RightOption, which is complete when set_record_hotkey() returns, as the test reads the list
  // without waiting.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], swallowed_chords(RecordKey{RecordKeyKind::CapsLock, 0}));
  EXPECT_EQ(requests[1], swallowed_chords(RecordKey{RecordKeyKind::RightOption, 0}));
  // Only the slash chord was refused, so one chord fewer is grabbed than was requested. Both
  // requests held that chord, hence two warnings below.
  EXPECT_EQ(source->grabbed().size(), requests[1].size() - 1);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[hotkey] could not grab vk=191"), 2u);
  // A chord beside the record key that is not grabbed leaves the record key heard.
  EXPECT_TRUE(hook.record_key_watched());

  // Grabbed chords stay away from the application; the rest it sees whatever the verdict.
  source->probe().set_down(vk::kMenu, true);
  // Alt is held under its general code 18 and its left-side code 164, so a rule can ask for
  // either.
  source->probe().set_down(vk::kLeftMenu, true);
  EXPECT_EQ(source->deliver({KeyMessage::KeyDown, vk::kDigit1, false}), KeyVerdict::Swallow);
  // Alt is let go so that the next key is judged with Control and Shift alone.
  source->probe().release_all();
  source->probe().set_down(vk::kControl, true);
  source->probe().set_down(vk::kShift, true);
  // The hook still answers Swallow, but this chord was refused, so the application sees the key.
  // The Alt chord before it was grabbed and is missing from the list below.
  EXPECT_EQ(source->deliver({KeyMessage::KeyDown, vk::kOemSlash, false}), KeyVerdict::Swallow);
  EXPECT_EQ(source->reached_application(), (std::vector<KeyHookEvent>{{KeyMessage::KeyDown, vk::kOemSlash, false}}));

  source->close();
  ASSERT_TRUE(thread.join().has_value());
  // Once the source has ended, a new record key asks it for nothing.
  hook.set_record_hotkey(RecordHotkey{});
  EXPECT_EQ(source->grab_requests().size(), 2u);
}

TEST_F(HookThreadTest, ARecordKeyThatCannotBeGrabbedIsNotWatched) {
  source->set_honours_verdicts(false);
  // Here the refused key is the record key itself, which makes the hook unwatched although its
  // thread keeps running; a refused side chord would not.
  source->refuse_grabs_on({vk::kCapital});
  start();
  ASSERT_TRUE(source->wait_until_running());
  EXPECT_FALSE(hook.record_key_watched());
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[hotkey] could not grab vk=20"));
  // Another record key the display lets go of is heard again.
  hook.set_record_hotkey(RecordHotkey{RecordHotkey::RightOption{}});
  EXPECT_TRUE(hook.record_key_watched());
  source->close();
  ASSERT_TRUE(thread.join().has_value());
}

}  // namespace
}  // namespace hesk::hotkey
