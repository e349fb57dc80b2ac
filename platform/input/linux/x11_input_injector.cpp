#include "platform/input/linux/x11_input_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

#include "platform/keyboard/linux/x11_key_map.h"

namespace hesk::platform::x11 {
namespace {

// The keysym that types a code point: Latin-1 keysyms are the code point itself, every other
// character has the Unicode keysym range.
unsigned long keysym_of_code_point(std::uint32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000 | cp;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

support::Result<std::unique_ptr<X11InputInjector>> X11InputInjector::open(const std::string& display,
                                                                          std::shared_ptr<support::Clock> clock) {
  TRY_ASSIGN(DisplayPtr connection, open_display(display));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection.get(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected("the X server at \"" + display + "\" has no XTEST extension");
  }
  // Typing must go on while another client holds a server grab (a menu, a drag).
  XTestGrabControl(connection.get(), True);
  return std::unique_ptr<X11InputInjector>(new X11InputInjector(std::move(connection), std::move(clock)));
}

X11InputInjector::X11InputInjector(DisplayPtr display, std::shared_ptr<support::Clock> clock)
    : display_(std::move(display)), clock_(std::move(clock)) {
  load_keymap();
}

X11InputInjector::~X11InputInjector() { restore_keymap(); }

void X11InputInjector::restore_keymap() { restore_spares(/*idle_only=*/false); }

void X11InputInjector::load_keymap() {
  Display* d = display_.get();
  int max_keycode = 0;
  XDisplayKeycodes(d, &min_keycode_, &max_keycode);
  const int count = max_keycode - min_keycode_ + 1;
  KeySym* keysyms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), count, &per_keycode_);
  keymap_.clear();
  spares_.clear();
  if (!keysyms) return;
  keymap_.assign(keysyms, keysyms + static_cast<std::size_t>(count) * per_keycode_);
  XFree(keysyms);
  for (int i = 0; i < count; ++i) {
    const auto row = keymap_.begin() + static_cast<std::ptrdiff_t>(i) * per_keycode_;
    const auto keycode = static_cast<unsigned int>(min_keycode_ + i);
    const bool ours =
        std::any_of(mapped_.begin(), mapped_.end(), [&](const Mapped& m) { return m.keycode == keycode; });
    if (ours || std::all_of(row, row + per_keycode_, [](unsigned long k) { return k == NoSymbol; })) {
      spares_.push_back(keycode);
    }
  }
}

unsigned int X11InputInjector::keycode_for_virtual_key(std::uint32_t virtual_key) const {
  for (unsigned long keysym : keysyms_of_virtual_key(virtual_key)) {
    for (std::size_t i = 0; per_keycode_ > 0 && i < keymap_.size(); i += per_keycode_) {
      if (keymap_[i] == keysym || (per_keycode_ > 1 && keymap_[i + 1] == keysym)) {
        return static_cast<unsigned int>(min_keycode_ + static_cast<int>(i / per_keycode_));
      }
    }
  }
  return 0;
}

unsigned int X11InputInjector::keycode_for_character(std::uint32_t code_point) {
  const unsigned long keysym = keysym_of_code_point(code_point);
  for (Mapped& m : mapped_) {
    if (m.keysym != keysym) continue;
    m.last_used = clock_->now();
    m.call = call_;
    return m.keycode;
  }
  // A key that gives the character without modifiers. Letters are listed lower case at the first
  // level, so an upper-case letter goes through a spare key like any other character.
  for (std::size_t i = 0; per_keycode_ > 0 && i < keymap_.size(); i += per_keycode_) {
    const auto keycode = static_cast<unsigned int>(min_keycode_ + static_cast<int>(i / per_keycode_));
    const bool ours =
        std::any_of(mapped_.begin(), mapped_.end(), [&](const Mapped& m) { return m.keycode == keycode; });
    if (keymap_[i] == keysym && !ours) return keycode;
  }
  unsigned int keycode = 0;
  for (unsigned int spare : spares_) {
    if (std::none_of(mapped_.begin(), mapped_.end(), [&](const Mapped& m) { return m.keycode == spare; })) {
      keycode = spare;
      break;
    }
  }
  if (keycode == 0) {
    // Every spare is taken: reuse the one idle longest, unless this call typed on it.
    auto oldest = std::min_element(mapped_.begin(), mapped_.end(),
                                   [](const Mapped& a, const Mapped& b) { return a.last_used < b.last_used; });
    if (oldest == mapped_.end() || oldest->call == call_) return 0;
    keycode = oldest->keycode;
    mapped_.erase(oldest);
  }
  // Both levels, so Shift or CapsLock held on the keyboard do not change the character.
  std::vector<KeySym> row(static_cast<std::size_t>(per_keycode_), NoSymbol);
  row[0] = keysym;
  if (row.size() > 1) row[1] = keysym;
  XChangeKeyboardMapping(display_.get(), static_cast<int>(keycode), per_keycode_, row.data(), 1);
  mapped_.push_back({keycode, keysym, clock_->now(), call_});
  return keycode;
}

void X11InputInjector::restore_spares(bool idle_only) {
  if (display_broken(display_.get())) {
    mapped_.clear();
    return;
  }
  const support::SteadyTime now = clock_->now();
  std::vector<KeySym> empty(static_cast<std::size_t>(per_keycode_), NoSymbol);
  bool changed = false;
  std::erase_if(mapped_, [&](const Mapped& m) {
    if (idle_only && now - m.last_used < kSpareIdle) return false;
    XChangeKeyboardMapping(display_.get(), static_cast<int>(m.keycode), per_keycode_, empty.data(), 1);
    changed = true;
    return true;
  });
  if (changed) XSync(display_.get(), False);
}

std::size_t X11InputInjector::inject(std::span<const KeyEvent> events) {
  Display* d = display_.get();
  if (display_broken(d)) return 0;
  // Another client may have changed the layout since the last call; our own changes are undone.
  bool mapping_changed = false;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) mapping_changed = true;
  }
  if (mapping_changed) load_keymap();
  restore_spares(/*idle_only=*/true);
  ++call_;

  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    const bool release = (event.flags & kKeyEventKeyUp) != 0;
    unsigned int keycode = 0;
    if (event.flags & kKeyEventUnicode) {
      const std::uint32_t unit = event.scan_code;
      if (is_high_surrogate(unit)) {
        // The character is typed with its second half.
        if (!release) pending_high_ = static_cast<std::uint16_t>(unit);
        ++sent;
        continue;
      }
      // Text comes with CR LF line breaks; on X one Return is one line break, so the LF is dropped.
      if (unit == '\n' && after_carriage_return_) {
        if (release) after_carriage_return_ = false;
        ++sent;
        continue;
      }
      if (!release) after_carriage_return_ = unit == '\r';
      std::uint32_t code_point = unit;
      if (is_low_surrogate(unit)) {
        code_point = pending_high_ ? 0x10000 + ((pending_high_ - 0xD800u) << 10) + (unit - 0xDC00u) : 0xFFFDu;
        if (release) pending_high_ = 0;
      }
      keycode = keycode_for_character(code_point);
    } else {
      after_carriage_return_ = false;
      keycode = keycode_for_virtual_key(event.virtual_key);
    }
    if (keycode == 0) break;
    if (!XTestFakeKeyEvent(d, keycode, release ? False : True, CurrentTime)) break;
    ++sent;
  }
  XSync(d, False);
  if (display_broken(d)) return 0;
  return sent;
}

}  // namespace hesk::platform::x11
