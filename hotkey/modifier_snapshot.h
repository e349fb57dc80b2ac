#pragma once
// The state of the modifier keys at one key event, read once per event that needs it.

#include "platform/keyboard/key_chord.h"
#include "platform/keyboard/key_event_source.h"

namespace hesk::hotkey {

struct ModifierSnapshot {
  bool left_alt = false;
  bool right_alt = false;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;  // either Alt, as the platform reports it

  bool any_alt() const { return alt || left_alt || right_alt; }
  bool operator==(const ModifierSnapshot&) const = default;
};

// Five reads: left Alt, right Alt, Ctrl, Shift, Alt.
ModifierSnapshot take_modifier_snapshot(const platform::ModifierProbe& probe);

// Every modifier in `down` is down and every one in `up` is up.
bool satisfies(const ModifierSnapshot& snapshot, platform::ModifierSet down, platform::ModifierSet up);

}  // namespace hesk::hotkey
