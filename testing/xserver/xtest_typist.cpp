#include "testing/xserver/xtest_typist.h"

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
  XGrabKey(d, XKeysymToKeycode(d, keysym), modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
}

}  // namespace test_xserver
