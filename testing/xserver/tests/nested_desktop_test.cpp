/*
 * Checks which device a nested X server reports for a key press. RawKeys listens on the nested
 * display through its own connection, while a typist or the desktop object presses keys over
 * others. Each listener is built, and its selection synced, before a key is sent; next_press()
 * then hands out the presses one at a time in arrival order. The source device separates a key
 * that came in through the nested server's own keyboard from one injected there with XTEST.
 */
#include "testing/xserver/nested_desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "testing/system_parts/skip.h"
#include "testing/xserver/xtest_typist.h"

namespace test_xserver {
namespace {

// Raw key events on one display, as a keyboard hook hears them: the key and the device it came
// from.
class RawKeys {
 public:
  explicit RawKeys(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    int event = 0, error = 0;
    // The major opcode is kept because next_press() needs it to tell XInput events from other
    // extensions' generic events.
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return;
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      // Keys faked with XTEST carry this device's id as their source. If no such keyboard is
      // found, xtest_ stays 0 and ready() is false.
      if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) xtest_ = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    // The round trip makes sure the server has the selection before the constructor returns, so a
    // key sent next over another connection is not missed.
    XSync(display_, False);
  }
  ~RawKeys() {
    if (display_) XCloseDisplay(display_);
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  bool ready() const { return display_ != nullptr && xtest_ != 0; }
  // Looked up on the listening display, since the raw events carry that server's keycodes.
  unsigned int keycode(unsigned long keysym) const { return XKeysymToKeycode(display_, keysym); }

  struct Press {
    unsigned int keycode;
    bool from_xtest;
  };
  // The next key press, or none once the guard ran out.
  std::optional<Press> next_press() {
    // One deadline covers the whole call, so unrelated events do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + NestedDesktop::kGuard;
    for (;;) {
      // Xlib's queue is emptied before polling: events it has already read from the socket would
      // not wake poll().
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie)) continue;
        std::optional<Press> press;
        if (cookie->evtype == XI_RawKeyPress) {
          const auto* raw = static_cast<XIRawEvent*>(cookie->data);
          press = Press{static_cast<unsigned int>(raw->detail), raw->sourceid == xtest_};
        }
        // Data fetched by XGetEventData must be freed here; press holds copies, so it outlives the
        // cookie.
        XFreeEventData(display_, cookie);
        if (press) return press;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left));  // wakes on the next event
    }
  }

 private:
  Display* display_;
  int opcode_ = 0;
  int xtest_ = 0;
};

TEST(NestedDesktop, AKeyTheOuterServerReceivesReachesTheNestedOneAsItsOwnKeyboards) {
  if (auto reason = NestedDesktop::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto desktop = NestedDesktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  RawKeys heard((*desktop)->display());
  ASSERT_TRUE(heard.ready());

  struct Case {
    const char* sent_to;
    std::string display;
    bool from_xtest;
  };
  // The same tap takes two routes: sent to the outer server it arrives as real keyboard input,
  // sent straight to the nested one it shows the XTEST device.
  for (const Case& c : {Case{"the outer server", (*desktop)->outer_display(), false},
                        Case{"the nested server", (*desktop)->display(), true}}) {
    SCOPED_TRACE(c.sent_to);
    XTestTypist typist(c.display);
    ASSERT_TRUE(typist.connected());
    typist.tap(XK_a);
    auto press = heard.next_press();
    ASSERT_TRUE(press) << "the nested server heard no key";
    EXPECT_EQ(press->keycode, heard.keycode(XK_a));
    EXPECT_EQ(press->from_xtest, c.from_xtest);
  }
}

TEST(NestedDesktop, AKeyPressedOnItsKeyboardArrivesOnceWhateverTheOuterLocks) {
  if (auto reason = NestedDesktop::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto desktop = NestedDesktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  RawKeys heard((*desktop)->display());
  ASSERT_TRUE(heard.ready());
  // Caps Lock on outside and off inside, as after a program put the nested one back.
  XTestTypist outer((*desktop)->outer_display());
  outer.lock_modifiers(LockMask, true);

  (*desktop)->key(XK_Caps_Lock, true);
  (*desktop)->key(XK_Caps_Lock, false);
  (*desktop)->key(XK_a, true);
  (*desktop)->key(XK_a, false);
  // Exactly these two presses are expected in this order. An extra Caps Lock press made to level
  // the two lock states would turn up in place of the `a` and fail the keycode check.
  for (unsigned long keysym : {XK_Caps_Lock, XK_a}) {
    auto press = heard.next_press();
    ASSERT_TRUE(press) << "the nested server heard no key";
    EXPECT_EQ(press->keycode, heard.keycode(keysym)) << "a press nobody made";
    EXPECT_FALSE(press->from_xtest);
  }
}

}  // namespace
}  // namespace test_xserver
