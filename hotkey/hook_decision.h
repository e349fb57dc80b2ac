#pragma once
// The hook's decision procedure, pure logic: from one key event, the modifier snapshot and the
// hook's state it decides the verdict, the action to fire and how the state changes. The caller
// applies the decision; nothing here touches the platform or any shared state.

#include <cstdint>
#include <optional>

#include "hotkey/hud_shortcut.h"
#include "hotkey/modifier_snapshot.h"
#include "hotkey/record_hotkey.h"
#include "platform/keyboard/key_hook_event.h"

namespace hesk::hotkey {

struct HookStateView {
  RecordKey record_key;
  bool held = false;               // the record key is down
  bool alt_release_armed = false;  // the next Alt key-up is to be swallowed
};

enum class HookAction : std::uint8_t { None, RecordPress, RecordRelease, LongDictation, Shortcut, Paste, Hud };
enum class HeldChange : std::uint8_t { Keep, Set, Clear };

struct HookDecision {
  platform::KeyVerdict verdict = platform::KeyVerdict::PassOn;
  HookAction action = HookAction::None;
  std::uint8_t digit = 0;                        // Shortcut
  HudShortcut hud = HudShortcut::PlacementMode;  // Hud
  HeldChange held = HeldChange::Keep;
  bool arm_alt_release = false;
  bool clear_alt_release = false;
  bool operator==(const HookDecision&) const = default;
};

// The rules that need no modifier snapshot: injected events and the suppressed Alt release. None
// when the event needs the snapshot; the caller then takes it and asks decide_with_modifiers.
std::optional<HookDecision> decide_before_snapshot(const platform::KeyHookEvent& event, const HookStateView& state);

// The rest: long dictation, the chord table, the record key, else pass on.
HookDecision decide_with_modifiers(const platform::KeyHookEvent& event, const ModifierSnapshot& mods,
                                   const HookStateView& state);

// The whole procedure for a known snapshot.
HookDecision decide_key_event(const platform::KeyHookEvent& event, const ModifierSnapshot& mods,
                              const HookStateView& state);

}  // namespace hesk::hotkey
