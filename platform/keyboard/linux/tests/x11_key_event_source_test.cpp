#include "platform/keyboard/linux/x11_key_event_source.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hotkey/chord_rules.h"
#include "hotkey/hook_decision.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/modifier_snapshot.h"
#include "support/base/spawn_thread.h"
#include "testing/xserver/test_window.h"
#include "testing/xserver/x_server.h"
#include "testing/xserver/x_window_test.h"
#include "testing/xserver/xtest_typist.h"

namespace hesk::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test_xserver::TestWindow;
using test_xserver::XServer;
using test_xserver::XTestTypist;

// The X modifier bit of CapsLock.
constexpr unsigned int kLockMask = 1u << 1;

struct Seen {
  KeyHookEvent event;
  hotkey::ModifierSnapshot modifiers;
};

// Records each event with the modifier snapshot the hook would take for it.
class RecordingHandler final : public KeyEventHandler {
 public:
  explicit RecordingHandler(const ModifierProbe& probe) : probe_(probe) {}
  KeyVerdict on_key_event(const KeyHookEvent& event) noexcept override {
    std::lock_guard lock(mutex_);
    seen_.push_back({event, hotkey::take_modifier_snapshot(probe_)});
    changed_.notify_all();
    return KeyVerdict::PassOn;
  }
  // Waits (a failure guard) until an event equal to `event` was seen.
  bool wait_for(const KeyHookEvent& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, TestWindow::kGuard, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.event == event; });
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  const ModifierProbe& probe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

class X11KeyEventSourceTest : public test_xserver::XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    if (no_window()) return;
    source_ = std::make_unique<X11KeyEventSource>(server_->display());
    auto installed = source_->install();
    ASSERT_TRUE(installed) << installed.error();
    handler_ = std::make_unique<RecordingHandler>(source_->modifier_probe());
    runner_ = support::spawn_thread("key-source", [this] { source_->run(*handler_); });
    typist_ = std::make_unique<XTestTypist>(server_->display());
  }
  void TearDown() override {
    if (source_) source_->stop();
    if (runner_.joinable()) (void)runner_.join();
    if (source_) source_->uninstall();
  }

  // Types a chord, then '7'; once '7' reached the window, the chord's key would have too.
  bool chord_reaches_window(std::initializer_list<unsigned long> held, unsigned long keysym) {
    window_->clear();
    typist_->chord(held, keysym);
    typist_->tap(XK_7);
    EXPECT_TRUE(window_->wait_for_key(XK_7));
    for (const auto& key : window_->keys()) {
      if (key.keysym == keysym) return true;
    }
    return false;
  }

  std::unique_ptr<X11KeyEventSource> source_;
  std::unique_ptr<RecordingHandler> handler_;
  support::ThreadHandle runner_;
  std::unique_ptr<XTestTypist> typist_;
};

TEST_F(X11KeyEventSourceTest, ChordFromXTestReachesTheDecisionWithKeysAndModifiers) {
  typist_->chord({XK_Control_L, XK_Alt_L}, XK_v);
  ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyUp, 162, true}));

  std::vector<KeyHookEvent> events;
  for (const Seen& s : handler_->seen()) events.push_back(s.event);
  const std::vector<KeyHookEvent> expected = {
      {KeyMessage::KeyDown, 162, true}, {KeyMessage::KeyDown, 164, true}, {KeyMessage::KeyDown, 86, true},
      {KeyMessage::KeyUp, 86, true},    {KeyMessage::KeyUp, 164, true},   {KeyMessage::KeyUp, 162, true},
  };
  EXPECT_EQ(events, expected);

  const Seen v_down = handler_->seen()[2];
  EXPECT_EQ(v_down.modifiers, (hotkey::ModifierSnapshot{true, false, true, false, true}));
  // The decision, had the chord been typed on a keyboard, is the paste chord.
  KeyHookEvent typed = v_down.event;
  typed.injected = false;
  const hotkey::HookDecision decision = hotkey::decide_key_event(typed, v_down.modifiers, hotkey::HookStateView{});
  EXPECT_EQ(decision.action, hotkey::HookAction::Paste);
  EXPECT_EQ(decision.verdict, KeyVerdict::Swallow);
  // Once released, the modifiers count as up for the next key.
  typist_->tap(XK_7);
  ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyDown, '7', true}));
  EXPECT_EQ(handler_->seen()[6].modifiers, hotkey::ModifierSnapshot{});
}

TEST_F(X11KeyEventSourceTest, GrabbedChordsStayFromTheWindowWithAnyLockState) {
  const std::vector<KeyChord> wanted = hotkey::swallowed_chords(hotkey::RecordKey{});
  EXPECT_EQ(source_->grab_chords(wanted), wanted);

  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  EXPECT_FALSE(chord_reaches_window({XK_Alt_L}, XK_1));
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Shift_L}, XK_period));
  // Keys outside the table, and table keys with other modifiers, go on to the window.
  EXPECT_TRUE(chord_reaches_window({}, XK_v));
  EXPECT_TRUE(chord_reaches_window({XK_Control_L}, XK_v));
  // The hook still sees the grabbed chord's key.
  EXPECT_TRUE(handler_->wait_for({KeyMessage::KeyDown, 86, true}));

  // NumLock on, then CapsLock on as well: the chords are still kept back. CapsLock is the grabbed
  // record key, whose tap leaves the lock alone, so it is locked as another program would.
  typist_->tap(XK_Num_Lock);
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  typist_->lock_modifiers(kLockMask, true);
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  EXPECT_FALSE(chord_reaches_window({XK_Alt_L}, XK_2));
}

TEST_F(X11KeyEventSourceTest, TheGrabbedRecordKeyLeavesTheLockAsItWas) {
  ASSERT_EQ(source_->grab_chords(hotkey::swallowed_chords(hotkey::RecordKey{})).size(),
            hotkey::swallowed_chords(hotkey::RecordKey{}).size());
  for (const bool locked_before : {false, true}) {
    SCOPED_TRACE(locked_before ? "CapsLock on" : "CapsLock off");
    typist_->lock_modifiers(kLockMask, locked_before);
    handler_->clear();
    typist_->tap(XK_Caps_Lock);
    // The lock is back before the hook hears of the release.
    ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyUp, 20, true}));
    EXPECT_EQ((typist_->locked_modifiers() & kLockMask) != 0, locked_before);
    // The text typed after the take keeps its case.
    window_->clear();
    typist_->tap(XK_m);
    EXPECT_TRUE(window_->wait_for_text(locked_before ? "M" : "m")) << window_->text();
    EXPECT_EQ((typist_->locked_modifiers() & kLockMask) != 0, locked_before);
  }
}

TEST_F(X11KeyEventSourceTest, AnUngrabbedLockKeyStillTogglesItsLock) {
  typist_->lock_modifiers(kLockMask, false);
  typist_->tap(XK_Caps_Lock);
  ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyUp, 20, true}));
  EXPECT_NE(typist_->locked_modifiers() & kLockMask, 0u);
  window_->clear();
  typist_->tap(XK_a);
  EXPECT_TRUE(window_->wait_for_text("A")) << window_->text();
}

TEST_F(X11KeyEventSourceTest, UngrabAndRegrab) {
  const std::vector<KeyChord> wanted = hotkey::swallowed_chords(hotkey::RecordKey{});
  ASSERT_EQ(source_->grab_chords(wanted), wanted);
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  EXPECT_TRUE(source_->grab_chords({}).empty());
  EXPECT_TRUE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  typist_->tap(XK_Num_Lock);
  EXPECT_EQ(source_->grab_chords(wanted), wanted);
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  EXPECT_FALSE(chord_reaches_window({XK_Alt_L}, XK_3));
}

TEST_F(X11KeyEventSourceTest, ConditionalChordIsGrabbedOnlyWhileItsKeyIsDown) {
  const KeyChord space_while_caps{32, {}, {ModifierKey::Ctrl, ModifierKey::Shift, ModifierKey::AnyAlt}, 20};
  ASSERT_EQ(source_->grab_chords(std::vector<KeyChord>{space_while_caps}).size(), 1u);
  EXPECT_TRUE(chord_reaches_window({}, XK_space));

  typist_->key(XK_Caps_Lock, true);
  // The grab is taken when the source handles the press; the hook sees it after that.
  ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyDown, 20, true}));
  EXPECT_FALSE(chord_reaches_window({}, XK_space));
  typist_->key(XK_Caps_Lock, false);
  ASSERT_TRUE(handler_->wait_for({KeyMessage::KeyUp, 20, true}));
  EXPECT_TRUE(chord_reaches_window({}, XK_space));
}

TEST_F(X11KeyEventSourceTest, ChordHeldByAnotherClientIsNotGranted) {
  constexpr unsigned int kControlMask = 1u << 2, kMod1Mask = 1u << 3;
  typist_->grab_key(XK_v, kControlMask | kMod1Mask);
  const std::vector<KeyChord> wanted = hotkey::swallowed_chords(hotkey::RecordKey{});
  std::vector<KeyChord> granted = source_->grab_chords(wanted);
  EXPECT_EQ(granted.size(), wanted.size() - 1);
  EXPECT_EQ(std::count_if(granted.begin(), granted.end(), [](const KeyChord& c) { return c.virtual_key == 86; }), 0);
  EXPECT_FALSE(chord_reaches_window({XK_Alt_L}, XK_4));
}

// Passes everything to the X11 source and lets the test wait until the hook's grabs are in place.
class SignallingSource final : public KeyEventSource {
 public:
  explicit SignallingSource(X11KeyEventSource& inner) : inner_(inner) {}
  support::Result<> install() override { return inner_.install(); }
  void run(KeyEventHandler& handler) override { inner_.run(handler); }
  void uninstall() override { inner_.uninstall(); }
  bool honours_verdicts() const override { return inner_.honours_verdicts(); }
  std::vector<KeyChord> grab_chords(std::span<const KeyChord> chords) override {
    std::vector<KeyChord> granted = inner_.grab_chords(chords);
    std::lock_guard lock(mutex_);
    requests_.push_back({chords.begin(), chords.end()});
    granted_.push_back(granted);
    changed_.notify_all();
    return granted;
  }
  const ModifierProbe& modifier_probe() const override { return inner_.modifier_probe(); }

  // The `count`th request's chords and what was granted, once it was made (a failure guard).
  std::optional<std::pair<std::vector<KeyChord>, std::vector<KeyChord>>> wait_for_request(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, TestWindow::kGuard, [&] { return requests_.size() >= count; })) return std::nullopt;
    return std::make_pair(requests_[count - 1], granted_[count - 1]);
  }

 private:
  X11KeyEventSource& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<KeyChord>> requests_;
  std::vector<std::vector<KeyChord>> granted_;
};

TEST_F(X11KeyEventSourceTest, TheHookGrabsItsTableAndFollowsTheRecordKey) {
  X11KeyEventSource x11(server_->display());
  auto source = std::make_shared<SignallingSource>(x11);
  hotkey::KeyboardHook hook;
  support::ThreadHandle hook_thread = hook.start_keyboard_hook(source);

  auto first = source->wait_for_request(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, hotkey::swallowed_chords(hook.record_key()));
  EXPECT_EQ(first->second, first->first);
  EXPECT_FALSE(chord_reaches_window({XK_Control_L, XK_Alt_L}, XK_v));
  EXPECT_FALSE(chord_reaches_window({}, XK_Caps_Lock));

  // A new record key changes what is grabbed: the right Alt now, and no longer CapsLock.
  hook.set_record_hotkey(hotkey::RecordHotkey{hotkey::RecordHotkey::RightOption{}});
  auto second = source->wait_for_request(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, hotkey::swallowed_chords(hook.record_key()));
  EXPECT_EQ(second->second, second->first);
  EXPECT_FALSE(chord_reaches_window({}, XK_Alt_R));
  EXPECT_TRUE(chord_reaches_window({}, XK_Caps_Lock));

  x11.stop();
  ASSERT_TRUE(hook_thread.join());
}

TEST(X11KeyEventSourceErrors, NoDisplayIsAClearInstallError) {
  EXPECT_EQ(X11KeyEventSource("").install().error(), "no X display: DISPLAY is not set");
  const std::string gone = XServer::unused_display();
  X11KeyEventSource source(gone);
  auto installed = source.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot open X display \"" + gone + "\"");
  // Grabs asked for without a display grab nothing, and uninstall is harmless.
  const KeyChord chord{86, {ModifierKey::Ctrl}, {}, 0};
  EXPECT_TRUE(source.grab_chords(std::span<const KeyChord>(&chord, 1)).empty());
  source.uninstall();
}

}  // namespace
}  // namespace hesk::platform::x11
