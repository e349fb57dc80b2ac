/*
 * Runs whole key events through KeyboardHook::hook_proc and checks what comes back and what
 * happens on the way: verdicts, callbacks, log lines and the held and armed flags. The fixture
 * keeps two inputs apart: down and up send events, while hold sets what the probe answers when the
 * hook reads modifiers. Callbacks append to one list, so a test can compare both what fired and in
 * which order. Unlike the decision table tests, these depend on the sequence, since each event
 * leaves state behind for the next.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hotkey/hotkey.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/virtual_keys.h"
#include "platform/keyboard/fake/fake_key_event_source.h"
#include "support/base/panic.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::hotkey {
namespace {

using platform::KeyHookEvent;
using platform::KeyMessage;
using platform::KeyVerdict;
using support::log::Level;

constexpr KeyVerdict kPass = KeyVerdict::PassOn;
constexpr KeyVerdict kSwallow = KeyVerdict::Swallow;

// A hook of its own, a probe whose keys the test holds down, and callbacks that write what fired.
class HookProcTest : public ::testing::Test {
 protected:
  // Called by the tests that need it and not during set-up, because several tests depend on empty
  // callback slots.
  void register_all() {
    hook.set_hotkey_callback(RECORD_PRESS_CB, [this] { fired.push_back("press"); });
    hook.set_hotkey_callback(RECORD_RELEASE_CB, [this] { fired.push_back("release"); });
    hook.set_hotkey_callback(LONG_DICTATION_CB, [this] { fired.push_back("long"); });
    // The digit is written into the entry, so a shortcut that fires with the wrong number also
    // fails: Alt+3 must give "shortcut:3".
    hook.set_hotkey_callback(SHORTCUT_CB, [this](std::uint8_t d) { fired.push_back("shortcut:" + std::to_string(d)); });
    hook.set_hotkey_callback(PASTE_CB, [this] { fired.push_back("paste"); });
    hook.set_hotkey_callback(HUD_SHORTCUT_CB,
                             [this](HudShortcut h) { fired.push_back("hud:" + std::string(debug_name(h))); });
  }

  // Sends the event only. The probe does not learn of it, so a modifier pressed this way still
  // reads as up until hold is called.
  KeyVerdict down(std::uint32_t key) { return hook.hook_proc(KeyHookEvent{KeyMessage::KeyDown, key, false}, probe); }
  KeyVerdict up(std::uint32_t key) { return hook.hook_proc(KeyHookEvent{KeyMessage::KeyUp, key, false}, probe); }
  // Changes the probe only and sends no event. Passing false as the second argument releases the
  // listed keys.
  void hold(std::initializer_list<std::uint32_t> keys, bool is_down = true) {
    for (auto key : keys) probe.set_down(key, is_down);
  }

  // Declared before the hook, so the recording logger and the panic capture are in place before
  // the hook is built and outlast it.
  support::log::testing::ScopedRecordingLogger logs;
  support::testing::ScopedPanicCapture panics;
  platform::fake::FakeModifierProbe probe;
  KeyboardHook hook;
  std::vector<std::string> fired;
};

TEST_F(HookProcTest, HoldingTheRecordKeyFiresOnePressAndOneRelease) {
  register_all();
  // The first key-down is the press and the other five are auto-repeats. All six are swallowed,
  // but only one entry reaches the list.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(down(vk::kCapital), kSwallow) << "key-down " << i;
  EXPECT_TRUE(hook.state_view().held);
  EXPECT_EQ(up(vk::kCapital), kSwallow);
  EXPECT_EQ(up(vk::kCapital), kSwallow);  // a stray key-up fires nothing
  EXPECT_EQ(fired, (std::vector<std::string>{"press", "release"}));
  EXPECT_FALSE(hook.state_view().held);
}

TEST_F(HookProcTest, EachChordReachesItsCallbackWithItsArgument) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held_keys;
    std::uint32_t key;
    std::string expected;
  };
  // The Alt rows hold both the generic and the left key, the way the platform reports a left Alt.
  const Case cases[] = {
      {"Alt+3", {vk::kMenu, vk::kLeftMenu}, vk::kDigit1 + 2, "shortcut:3"},
      {"Ctrl+left Alt+V", {vk::kControl, vk::kMenu, vk::kLeftMenu}, vk::kV, "paste"},
      {"Ctrl+left Alt+R", {vk::kControl, vk::kMenu, vk::kLeftMenu}, vk::kR, "hud:RetryLastFromAudio"},
      {"Ctrl+Shift+slash", {vk::kControl, vk::kShift}, vk::kOemSlash, "hud:PlacementMode"},
      {"Ctrl+Shift+period", {vk::kControl, vk::kShift}, vk::kOemPeriod, "hud:ResetPosition"},
      {"Ctrl+Shift+Space", {vk::kControl, vk::kShift}, vk::kSpace, "hud:ToggleMessagePolishMode"},
  };
  register_all();
  // One hook serves all the rows. The release armed by Alt+3 is not used up in between, because no
  // Alt key-up is ever sent here.
  for (const Case& c : cases) {
    fired.clear();
    // Keys left over from the row before would spoil the next chord: with left Alt still down,
    // Ctrl+Shift+slash would pass.
    probe.release_all();
    for (auto key : c.held_keys) probe.set_down(key, true);
    EXPECT_EQ(down(c.key), kSwallow) << c.name;
    EXPECT_EQ(up(c.key), kPass) << c.name << ": chord key-ups pass on";
    EXPECT_EQ(fired, std::vector<std::string>{c.expected}) << c.name;
  }
}

TEST_F(HookProcTest, RecordKeyPlusSpaceLocksLongDictationOnEveryRepeat) {
  register_all();
  // Caps Lock is never released in this test, so the held flag stays set for each Space that
  // follows.
  down(vk::kCapital);
  EXPECT_EQ(down(vk::kSpace), kSwallow);
  EXPECT_EQ(down(vk::kSpace), kSwallow);
  EXPECT_EQ(up(vk::kSpace), kPass);
  // Ctrl is not part of Caps Lock's long-dictation chord, so the same Space now goes to the
  // application.
  hold({vk::kControl});
  EXPECT_EQ(down(vk::kSpace), kPass);
  EXPECT_EQ(fired, (std::vector<std::string>{"press", "long", "long"}));
  // One line for each key-down that fired, matching the two "long" entries. The Space with Ctrl
  // down adds none.
  EXPECT_EQ(logs.sink().count(Level::Info, "[hotkey] record-key+Space detected — locking long dictation"), 2u);
}

TEST_F(HookProcTest, AltReleaseAfterAltDigitIsSwallowedOnce) {
  register_all();
  hold({vk::kMenu, vk::kLeftMenu});
  // kDigit1 + 1 is the digit 2. Firing the shortcut also arms the Alt release.
  EXPECT_EQ(down(vk::kDigit1 + 1), kSwallow);
  EXPECT_EQ(up(vk::kDigit1 + 1), kPass);
  // The probe is brought up to date before the key-up is sent, as the keys are no longer down by
  // then.
  hold({vk::kMenu, vk::kLeftMenu}, false);
  // Uses up the armed flag, which is why the second Alt key-up below passes.
  EXPECT_EQ(up(vk::kLeftMenu), kSwallow);
  // A plain Alt press and release afterwards reaches the application.
  EXPECT_EQ(down(vk::kLeftMenu), kPass);
  EXPECT_EQ(up(vk::kLeftMenu), kPass);
  EXPECT_EQ(fired, std::vector<std::string>{"shortcut:2"});
}

TEST_F(HookProcTest, PasteArmsTheAltReleaseButRetryDoesNot) {
  register_all();
  hold({vk::kControl, vk::kMenu, vk::kLeftMenu});
  EXPECT_EQ(down(vk::kR), kSwallow);
  // Retry armed nothing, so this Alt key-up is not withheld.
  EXPECT_EQ(up(vk::kLeftMenu), kPass);
  // Left Alt still reads as down although its key-up was just sent, because only hold changes the
  // probe. That is why the paste chord matches without another call to hold.
  EXPECT_EQ(down(vk::kV), kSwallow);
  EXPECT_EQ(up(vk::kLeftMenu), kSwallow);
  EXPECT_EQ(fired, (std::vector<std::string>{"hud:RetryLastFromAudio", "paste"}));
}

TEST_F(HookProcTest, ChangingTheRecordKeyWhileHeldKeepsTheHeldFlag) {
  register_all();
  down(vk::kCapital);
  hook.set_record_hotkey(RecordHotkey{RecordHotkey::RightOption{}});
  EXPECT_EQ(up(vk::kCapital), kPass);  // no longer the record key
  // Right Alt was never pressed here. The held flag left by Caps Lock is enough to make its key-up
  // a release, so the recording that was started still ends.
  EXPECT_EQ(up(vk::kRightMenu), kSwallow);
  EXPECT_EQ(fired, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HookProcTest, AChordWithAnEmptySlotIsSwallowedAndWarnsOnEachKeyDown) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held_keys;
    std::uint32_t key;
    const char* warning;
  };
  const Case cases[] = {
      {"Alt+4", {vk::kMenu, vk::kRightMenu}, vk::kDigit1 + 3, "[hotkey] Alt+4 fired but SHORTCUT_CB not registered!"},
      {"paste",
       {vk::kControl, vk::kMenu, vk::kLeftMenu},
       vk::kV,
       "[hotkey] Ctrl+Alt+V fired but PASTE_CB not registered!"},
      {"HUD",
       {vk::kControl, vk::kShift},
       vk::kOemPeriod,
       "[hotkey] HUD shortcut fired but HUD_SHORTCUT_CB not registered!"},
  };
  // register_all is not called in this test, so each chord is recognised but finds no callback.
  for (const Case& c : cases) {
    logs.sink().clear();
    probe.release_all();
    for (auto key : c.held_keys) probe.set_down(key, true);
    EXPECT_EQ(down(c.key), kSwallow) << c.name;
    EXPECT_EQ(down(c.key), kSwallow) << c.name;
    // Two key-downs give two warnings: the warning is not limited to the first time.
    EXPECT_EQ(logs.sink().count(Level::Warn, c.warning), 2u) << c.name;
  }
  probe.release_all();
  // Sets the held flag, without which Space would be an ordinary key. The empty press slot does
  // not prevent that.
  down(vk::kCapital);
  // Cleared so that the check below sees only what Space logs.
  logs.sink().clear();
  EXPECT_EQ(down(vk::kSpace), kSwallow);
  EXPECT_TRUE(
      logs.sink().contains(Level::Warn, "[hotkey] record-key+Space fired but LONG_DICTATION_CB not registered!"));
}

TEST_F(HookProcTest, MissingRecordCallbacksAreSilentAndTheHeldFlagStillMoves) {
  EXPECT_EQ(down(vk::kCapital), kSwallow);
  EXPECT_TRUE(hook.state_view().held);
  EXPECT_EQ(up(vk::kCapital), kSwallow);
  EXPECT_FALSE(hook.state_view().held);
  // A record key without callbacks logs nothing at all, in contrast to the chords, which warn
  // about an empty slot.
  EXPECT_TRUE(logs.sink().events().empty());
}

TEST_F(HookProcTest, TheFirstRegistrationOfASlotWins) {
  EXPECT_TRUE(hook.set_hotkey_callback(PASTE_CB, [this] { fired.push_back("first"); }));
  // A refused registration returns false and leaves the stored callback in place; the list at the
  // end holds "first" and no "second".
  EXPECT_FALSE(hook.set_hotkey_callback(PASTE_CB, [this] { fired.push_back("second"); }));
  EXPECT_FALSE(hook.set_hotkey_callback(RECORD_PRESS_CB, Callback{}));  // empty: not stored
  // Succeeds because the empty callback before it did not take the slot.
  EXPECT_TRUE(hook.set_hotkey_callback(RECORD_PRESS_CB, [this] { fired.push_back("press"); }));
  hold({vk::kControl, vk::kMenu, vk::kLeftMenu});
  down(vk::kV);
  probe.release_all();
  down(vk::kCapital);
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "press"}));
}

TEST_F(HookProcTest, AFailingCallbackPassesTheEventOnAndTheNextEventIsHandled) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("callback broke"); }},
      {"panic", [] { support::panic("callback panicked"); }},
  };
  for (const Case& c : cases) {
    // Each row needs its own hook: a filled slot cannot be registered again, and the held flag has
    // to start out false.
    KeyboardHook local;
    int presses = 0;
    local.set_hotkey_callback(RECORD_PRESS_CB, [&] {
      // Counted before the failure, so a call that throws or panics is still seen.
      ++presses;
      c.fail();
    });
    logs.sink().clear();
    // A record key press is normally swallowed. When its callback fails, the event goes on to the
    // application instead.
    EXPECT_EQ(local.hook_proc({KeyMessage::KeyDown, vk::kCapital, false}, probe), kPass) << c.name;
    EXPECT_TRUE(logs.sink().contains(Level::Error, "[hotkey] recovered panic inside the keyboard hook")) << c.name;
    // The held flag set before the failure stays: the next key-down is a repeat.
    EXPECT_TRUE(local.state_view().held) << c.name;
    // As a repeat it does not call the failing callback again, so it is swallowed as usual and
    // presses stays at 1.
    EXPECT_EQ(local.hook_proc({KeyMessage::KeyDown, vk::kCapital, false}, probe), kSwallow) << c.name;
    EXPECT_EQ(local.hook_proc({KeyMessage::KeyUp, vk::kCapital, false}, probe), kSwallow) << c.name;
    EXPECT_EQ(presses, 1) << c.name;
  }
  EXPECT_EQ(panics.count(), 2u);  // both failures went through the panic hook chain
}

TEST_F(HookProcTest, InjectedKeysFireNothingAndChangeNothing) {
  register_all();
  // With these keys down a real V would paste and arm the Alt release, so the injected mark is the
  // only thing that can stop it.
  hold({vk::kControl, vk::kMenu, vk::kLeftMenu});
  EXPECT_EQ(hook.hook_proc({KeyMessage::KeyDown, vk::kV, true}, probe), kPass);
  EXPECT_FALSE(hook.state_view().alt_release_armed);
  EXPECT_EQ(hook.hook_proc({KeyMessage::KeyDown, vk::kCapital, true}, probe), kPass);
  EXPECT_FALSE(hook.state_view().held);
  EXPECT_TRUE(fired.empty());
}

TEST_F(HookProcTest, ModifiersAreReadOnlyForEventsThatNeedThem) {
  register_all();
  hold({vk::kMenu, vk::kLeftMenu});
  down(vk::kDigit1);
  // Five reads are one complete snapshot, taken for the digit key.
  EXPECT_EQ(probe.reads(), 5u);
  up(vk::kLeftMenu);  // the armed release
  hook.hook_proc({KeyMessage::KeyDown, vk::kV, true}, probe);
  // Still five: the armed Alt key-up and the injected key were both settled without asking the
  // probe.
  EXPECT_EQ(probe.reads(), 5u);
}

TEST_F(HookProcTest, LogsNameTheShortcutAndTheRecordKey) {
  register_all();
  hold({vk::kMenu, vk::kLeftMenu});
  down(vk::kDigit5);
  // Alt has to be up before the next chord, because Ctrl+Shift+period does not fire with Alt down.
  probe.release_all();
  hold({vk::kControl, vk::kShift});
  down(vk::kOemPeriod);
  hook.set_record_hotkey(RecordHotkey{RecordHotkey::Modifier{56, 524288, 164}});
  // The request is logged but not granted: the expected line says requested=true and
  // enabled=false.
  hook.set_assistant_ctrl_hotkey_enabled(true);
  hook.set_assistant_ctrl_callbacks([] {}, [] {}, [] {});
  const char* expected[] = {
      "[hotkey] Alt+5 fired — calling tray polish callback",
      "[hotkey] HUD shortcut detected — ResetPosition",
      "[hotkey] record hotkey set to Modifier { mac_keycode: 56, mac_mask: 524288, win_vk: 164 }",
      "[hotkey] Kelo Ctrl hotkey enabled=false requested=true plugged_out=true",
      "[hotkey] Kelo Ctrl hold-to-talk registered but disabled",
  };
  std::vector<support::log::LogEvent> events = logs.sink().events();
  // Must stop the test on a mismatch, because the loop indexes expected by the number of events.
  // An exact count also shows that nothing else was logged on the way.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].message, expected[i]);
    EXPECT_EQ(events[i].level, Level::Info) << expected[i];
    EXPECT_EQ(events[i].target, "hesk_hotkey") << expected[i];
  }
}

TEST_F(HookProcTest, AssistantCtrlSettingsLeaveKeyHandlingAlone) {
  register_all();
  int assistant_calls = 0;
  hook.set_assistant_ctrl_callbacks([&] { ++assistant_calls; }, [&] { ++assistant_calls; }, [&] { ++assistant_calls; });
  hook.set_assistant_ctrl_hotkey_enabled(true);
  // Ctrl is down in the probe and also sent as an event, and it still passes both ways without
  // reaching the assistant callbacks.
  hold({vk::kControl});
  EXPECT_EQ(down(vk::kControl), kPass);
  EXPECT_EQ(up(vk::kControl), kPass);
  // The record key keeps working with the assistant setting requested.
  EXPECT_EQ(down(vk::kCapital), kSwallow);
  EXPECT_EQ(assistant_calls, 0);
  EXPECT_EQ(fired, std::vector<std::string>{"press"});
}

TEST(ProcessKeyboardHook, FreeFunctionsActOnTheOneProcessHook) {
  support::log::testing::ScopedRecordingLogger logs;
  // Both calls must return the same object, or a key set through one would not be seen through the
  // other.
  EXPECT_EQ(&process_keyboard_hook(), &process_keyboard_hook());
  set_record_hotkey(RecordHotkey{RecordHotkey::Modifier{0, 0, vk::kRightControl}});
  EXPECT_EQ(process_keyboard_hook().record_key(), (RecordKey{RecordKeyKind::Modifier, vk::kRightControl}));
  // A default RecordHotkey holds the variant's first alternative, Caps Lock. This also puts the
  // shared hook on that key for whatever runs later in the same process.
  set_record_hotkey(RecordHotkey{});
  EXPECT_EQ(process_keyboard_hook().record_key(), (RecordKey{RecordKeyKind::CapsLock, 0}));
}

}  // namespace
}  // namespace hesk::hotkey
