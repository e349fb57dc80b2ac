#pragma once
// Synthetic keyboard input on X11 through the XTest extension. Virtual keys are pressed on the key
// that carries their keysym. A Unicode character is typed on the key that gives it without
// modifiers; a character no key gives that way is typed on a spare keycode (one with no keysyms)
// mapped to it.
//
// A spare stays mapped for a while after its last use: the focused application looks the keysym
// up when it reads the event, which may be after the call returns, and a mapping emptied before
// then would give it nothing. Spares idle for kSpareIdle are emptied at the start of the next
// call, and all of them by restore_keymap() and on destruction.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/input/input_injector.h"
#include "platform/keyboard/linux/x11_display.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::platform::x11 {

class X11InputInjector final : public InputInjector {
 public:
  // `display` is the DISPLAY value. Fails when the display cannot be opened or has no XTest.
  // Long enough for any live application to have read the events typed on a spare.
  static constexpr std::chrono::seconds kSpareIdle{2};

  static support::Result<std::unique_ptr<X11InputInjector>> open(const std::string& display,
                                                                 std::shared_ptr<support::Clock> clock);
  ~X11InputInjector() override;

  // A prefix stops short when a key has no keycode, no spare keycode is left for a character, or
  // the connection breaks.
  std::size_t inject(std::span<const KeyEvent> events) override;

  // Empties every spare keycode mapped for typing.
  void restore_keymap();

 private:
  X11InputInjector(DisplayPtr display, std::shared_ptr<support::Clock> clock);
  void load_keymap();
  unsigned int keycode_for_character(std::uint32_t code_point);
  unsigned int keycode_for_virtual_key(std::uint32_t virtual_key) const;
  void restore_spares(bool idle_only);

  DisplayPtr display_;
  std::shared_ptr<support::Clock> clock_;
  int min_keycode_ = 0;
  int per_keycode_ = 0;
  std::vector<unsigned long> keymap_;  // the server's keysyms, per_keycode_ per keycode
  std::vector<unsigned int> spares_;   // keycodes with no keysym
  struct Mapped {
    unsigned int keycode;
    unsigned long keysym;
    support::SteadyTime last_used;
    std::uint64_t call;  // the inject() call that last typed on it
  };
  std::vector<Mapped> mapped_;  // spares mapped now
  std::uint64_t call_ = 0;
  std::uint16_t pending_high_ = 0;  // the first half of a surrogate pair being typed
  bool after_carriage_return_ = false;
};

}  // namespace hesk::platform::x11
