/*
 * Runs the injector against an X server and judges it from outside: a test window reports the text
 * and keys it received, and a separate XTestTypist reads the server's keyboard mapping. The
 * fixture gives the injector a manual clock, so idle time passes only when a test advances it. The
 * tests of spare keys compare whole mappings taken before, during and after typing.
 */
#include "platform/input/linux/x11_input_injector.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "paster/typing.h"
#include "support/time/manual_clock.h"
#include "testing/xserver/test_window.h"
#include "testing/xserver/x_server.h"
#include "testing/xserver/x_window_test.h"
#include "testing/xserver/xtest_typist.h"

namespace hesk::platform::x11 {
namespace {

using test_xserver::TestWindow;
using test_xserver::XServer;
using test_xserver::XTestTypist;

class X11InputInjectorTest : public test_xserver::XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    if (no_window()) return;
    auto injector = X11InputInjector::open(server_->display(), clock_);
    // A fatal failure here keeps googletest from running the test body, which uses injector_
    // without a check.
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(*injector);
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::unique_ptr<X11InputInjector> injector_;
};

TEST_F(X11InputInjectorTest, PasterTypesUnicodeTextExactly) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"keys of the layout", "hello world 123"},
      {"characters without a key", "Grüße — ✓ नमस्ते"},
      {"beyond the basic plane, and a line break", "a😀b\nZ"},
      {"one character many times", "ßßßßßß"},
  };
  XTestTypist inspector(server_->display());
  const std::vector<unsigned long> keymap_before = inspector.keyboard_mapping();
  for (const Case& c : cases) {
    // The window keeps the text of earlier typing, so each case has to start from an empty one.
    window_->clear();
    auto typed = paster::type_text(*injector_, c.text);
    ASSERT_TRUE(typed) << c.name << ": " << typed.error();
    EXPECT_TRUE(window_->wait_for_text(c.text)) << c.name << ": got \"" << window_->text() << "\"";
  }
  // The spare keys used for the characters are emptied on request.
  EXPECT_NE(inspector.keyboard_mapping(), keymap_before);
  injector_->restore_keymap();
  EXPECT_EQ(inspector.keyboard_mapping(), keymap_before);
}

TEST_F(X11InputInjectorTest, SparesAreEmptiedOnceIdleAndReusedUntilThen) {
  XTestTypist inspector(server_->display());
  const std::vector<unsigned long> keymap_before = inspector.keyboard_mapping();
  ASSERT_TRUE(paster::type_text(*injector_, "✓"));
  ASSERT_TRUE(window_->wait_for_text("✓"));
  const std::vector<unsigned long> keymap_typing = inspector.keyboard_mapping();
  EXPECT_NE(keymap_typing, keymap_before);

  // Within the idle time the mapping stays, and typing the character again reuses it.
  clock_->advance(X11InputInjector::kSpareIdle - std::chrono::milliseconds(1));
  ASSERT_TRUE(paster::type_text(*injector_, "✓"));
  ASSERT_TRUE(window_->wait_for_text("✓✓"));
  EXPECT_EQ(inspector.keyboard_mapping(), keymap_typing);

  // Typing again at 1999 ms renewed last_used, so a full 2 s more is needed. At 3999 ms the idle
  // time is exactly 2000 ms, which is no longer below kSpareIdle, and the spare may go.
  clock_->advance(X11InputInjector::kSpareIdle);
  // An empty batch types nothing, yet inject() still empties idle spares first, so the cleanup
  // shows without a character that would map a spare again.
  EXPECT_EQ(injector_->inject({}), 0u);
  EXPECT_EQ(inspector.keyboard_mapping(), keymap_before);
  // And once emptied, typing maps a spare again.
  ASSERT_TRUE(paster::type_text(*injector_, "✓"));
  EXPECT_TRUE(window_->wait_for_text("✓✓✓"));
}

TEST_F(X11InputInjectorTest, CtrlVReachesTheWindowAsAChord) {
  auto owner = TestWindow::open(server_->display());
  ASSERT_TRUE(owner) << owner.error();
  const std::string offered = "from the clipboard";
  (*owner)->own_clipboard({{"UTF8_STRING", {offered.begin(), offered.end()}}});
  window_->focus();

  paster::send_ctrl_chord(*injector_, paster::kVirtualKeyV);
  // The window pastes on Ctrl+V, so the text shows the chord arrived with Control held.
  EXPECT_TRUE(window_->wait_for_text(offered)) << window_->text();
  const auto keys = window_->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].keysym, static_cast<unsigned long>(XK_Control_L));
  EXPECT_EQ(keys[1].keysym, static_cast<unsigned long>(XK_v));
  // The state of an X key event holds the modifiers from just before it, so Control shows on the v
  // entry and not on its own press.
  EXPECT_NE(keys[1].state & (1u << 2), 0u);  // ControlMask
}

TEST_F(X11InputInjectorTest, StopsAtAKeyWithNoKeycode) {
  const KeyEvent events[] = {
      {'A', 0, 0},
      {'A', 0, kKeyEventKeyUp},
      {0xE8, 0, 0},  // a virtual key with no keysym
      {'B', 0, 0},
  };
  // The press and release of A count; 0xE8 then gets keycode 0 and ends the loop, so B is not
  // tried.
  EXPECT_EQ(injector_->inject(events), 2u);
  // Virtual key A names a key and no Shift is sent, hence the lower-case letter.
  EXPECT_TRUE(window_->wait_for_text("a"));
}

TEST(X11InputInjectorErrors, NoDisplayIsAClearError) {
  EXPECT_EQ(X11InputInjector::open("", support::real_clock()).error(), "no X display: DISPLAY is not set");
  const std::string gone = XServer::unused_display();
  EXPECT_EQ(X11InputInjector::open(gone, support::real_clock()).error(), "cannot open X display \"" + gone + "\"");
}

}  // namespace
}  // namespace hesk::platform::x11
