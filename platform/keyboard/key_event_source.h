#pragma once
// The platform side of the keyboard hook: a source of the desktop's key events that hands each one
// to a handler on the source's own thread and applies the handler's verdict.
//
// Platforms differ in what a verdict can do. A low-level hook (Windows) can keep any key from the
// focused application. An X11 source only observes keys, and can keep back just the chords it
// grabbed beforehand. The source says which case it is, and the hook hands it the chords from its
// own rule table.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/keyboard/key_chord.h"
#include "platform/keyboard/key_hook_event.h"
#include "support/base/result.h"

namespace hesk::platform {

// Reads the live state of a key; the hook's modifier snapshot is made of these reads.
class ModifierProbe {
 public:
  virtual ~ModifierProbe() = default;
  // Whether the key (Windows virtual-key numbering) is down now.
  virtual bool key_down(std::uint32_t virtual_key) const = 0;
};

class KeyEventHandler {
 public:
  virtual ~KeyEventHandler() = default;
  // Called on the source's thread while the event waits; must return at once and never throw.
  virtual KeyVerdict on_key_event(const KeyHookEvent& event) noexcept = 0;
};

class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;

  // Starts watching the keyboard. The error is the platform's text; an empty text means the
  // platform refused without saying why.
  virtual support::Result<> install() = 0;
  // Delivers events to `handler` on the calling thread until the source ends (on most platforms
  // never). Only after a successful install().
  virtual void run(KeyEventHandler& handler) = 0;
  // Stops watching; failures are of no interest to the caller.
  virtual void uninstall() = 0;

  // True when a Swallow verdict keeps any key from the focused application; false when only
  // grabbed chords are kept back.
  virtual bool honours_verdicts() const = 0;
  // Replaces the grabbed set with `chords` and answers the chords now grabbed (a source that
  // honours every verdict may grab none). Callable from any thread, before or after install().
  virtual std::vector<KeyChord> grab_chords(std::span<const KeyChord> chords) = 0;

  virtual const ModifierProbe& modifier_probe() const = 0;
};

}  // namespace hesk::platform
