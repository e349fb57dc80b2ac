/*
 * Reads the modifier keys through a probe into a plain struct, and tests that struct against a
 * chord's required and forbidden modifiers. take_modifier_snapshot does all the reading, so
 * satisfies works on fixed values and asks the probe for nothing.
 */
#include "hotkey/modifier_snapshot.h"

#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

using platform::ModifierKey;

bool is_down(const ModifierSnapshot& s, ModifierKey key) {
  switch (key) {
    case ModifierKey::Ctrl: return s.ctrl;
    case ModifierKey::Shift: return s.shift;
    case ModifierKey::LeftAlt: return s.left_alt;
    case ModifierKey::RightAlt: return s.right_alt;
    // A left Alt reading alone is enough here, even when the generic Alt reads up.
    case ModifierKey::AnyAlt: return s.any_alt();
  }
  return false;
}

constexpr ModifierKey kAllModifiers[] = {ModifierKey::Ctrl, ModifierKey::Shift, ModifierKey::LeftAlt,
                                         ModifierKey::RightAlt, ModifierKey::AnyAlt};

}  // namespace

ModifierSnapshot take_modifier_snapshot(const platform::ModifierProbe& probe) {
  ModifierSnapshot s;
  s.left_alt = probe.key_down(vk::kLeftMenu);
  s.right_alt = probe.key_down(vk::kRightMenu);
  s.ctrl = probe.key_down(vk::kControl);
  s.shift = probe.key_down(vk::kShift);
  s.alt = probe.key_down(vk::kMenu);
  return s;
}

bool satisfies(const ModifierSnapshot& snapshot, platform::ModifierSet down, platform::ModifierSet up) {
  // A modifier in neither set is ignored, so two empty sets accept any snapshot.
  for (ModifierKey key : kAllModifiers) {
    if (down.contains(key) && !is_down(snapshot, key)) return false;
    if (up.contains(key) && is_down(snapshot, key)) return false;
  }
  return true;
}

}  // namespace hesk::hotkey
