#pragma once
// Types through the XTest extension on its own connection, as a remote-control tool would; for
// tests that need keys pressed without the code under test doing it. Keysyms are X keysyms.

#include <initializer_list>
#include <string>
#include <vector>

namespace test_xserver {

class XTestTypist {
 public:
  explicit XTestTypist(const std::string& display);
  ~XTestTypist();
  XTestTypist(const XTestTypist&) = delete;
  XTestTypist& operator=(const XTestTypist&) = delete;

  bool connected() const { return display_ != nullptr; }
  // Each call returns once the server has handled the event.
  void key(unsigned long keysym, bool press);
  void tap(unsigned long keysym);
  // Presses `held` in order, taps `keysym`, releases `held` in reverse order.
  void chord(std::initializer_list<unsigned long> held, unsigned long keysym);
  // Grabs the key with these X modifier bits for this connection, as another program holding a
  // shortcut would.
  void grab_key(unsigned long keysym, unsigned int modifiers);
  // Locks (`on`) or unlocks the X modifier bits `mask` on the core keyboard, as a tool that sets
  // CapsLock without a key would; returns once the server has done it.
  void lock_modifiers(unsigned int mask, bool on);
  // The core keyboard's locked modifier bits now.
  unsigned int locked_modifiers();
  // The server's keyboard mapping now: every keysym of every keycode.
  std::vector<unsigned long> keyboard_mapping();

 private:
  void* display_;
};

}  // namespace test_xserver
