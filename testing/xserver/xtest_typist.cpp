/*
 * Presses keys and changes lock state on an X server by turning keysyms into that server's
 * keycodes and sending requests over one private connection. A failed open leaves the connection
 * null, so connected() must be true before any other call. Requests that change something end in
 * XSync, which returns only after the server has processed them.
 */
#include "testing/xserver/xtest_typist.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <iterator>

namespace test_xserver {
namespace {
Display* as_display(void* d) { return static_cast<Display*>(d); }
}  // namespace

XTestTypist::XTestTypist(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XTestTypist::~XTestTypist() {
  if (display_) XCloseDisplay(as_display(display_));
}

void XTestTypist::key(unsigned long keysym, bool press) {
  Display* d = as_display(display_);
  // Only the key itself is sent: a keysym that needs Shift must go through chord() with Shift
  // held.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), press ? True : False, 0);
  XSync(d, False);
}

void XTestTypist::tap(unsigned long keysym) {
  key(keysym, true);
  key(keysym, false);
}

void XTestTypist::chord(std::initializer_list<unsigned long> held, unsigned long keysym) {
  for (unsigned long k : held) key(k, true);
  tap(keysym);
  for (auto k = std::rbegin(held); k != std::rend(held); ++k) key(*k, false);
}

void XTestTypist::grab_key(unsigned long keysym, unsigned int modifiers) {
  Display* d = as_display(display_);
  // The grab matches this exact modifier state, so an active lock modifier not in `modifiers`
  // keeps it from firing.
  XGrabKey(d, XKeysymToKeycode(d, keysym), modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
}

void XTestTypist::lock_modifiers(unsigned int mask, bool on) {
  Display* d = as_display(display_);
  // Only bits in `mask` change; other locks stay as they are.
  XkbLockModifiers(d, XkbUseCoreKbd, mask, on ? mask : 0);
  XSync(d, False);
}

unsigned int XTestTypist::locked_modifiers() {
  Display* d = as_display(display_);
  XkbStateRec state{};
  // A failed query returns 0, the same as no locks.
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
  return state.locked_mods;
}

std::vector<unsigned long> XTestTypist::keyboard_mapping() {
  Display* d = as_display(display_);
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(d, &min_keycode, &max_keycode);
  // Straight from the server, not from this connection's cached copy.
  KeySym* keysyms =
      XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per_keycode);
  std::vector<unsigned long> out;
  if (keysyms) {
    // Keycodes 8 to 255 with 7 keysyms each, for example, give 248 * 7 = 1736 entries, grouped by
    // keycode.
    out.assign(keysyms, keysyms + static_cast<std::size_t>(max_keycode - min_keycode + 1) * per_keycode);
    XFree(keysyms);
  }
  return out;
}

}  // namespace test_xserver
