#pragma once
// The hook's chord table: which key with which modifiers fires which action. The decision
// procedure matches events against it, and a key source that can only grab chords is handed the
// same table, so the two never disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hotkey/hud_shortcut.h"
#include "hotkey/record_hotkey.h"
#include "platform/keyboard/key_chord.h"

namespace hesk::hotkey {

enum class ChordAction : std::uint8_t { Shortcut, Paste, Hud };

struct ChordRule {
  platform::KeyChord chord;
  ChordAction action = ChordAction::Shortcut;
  std::uint8_t digit = 0;  // Shortcut: 1 to 5
  HudShortcut hud = HudShortcut::PlacementMode;
  // The next Alt key-up is swallowed so the focused application does not open its menu for an
  // Alt press whose chord key it never saw.
  bool arms_alt_release = false;
};

// The key-down chords, Alt+digit first. With the right Alt as record key, Alt+digit wants the left
// Alt so that the held record key never turns a digit into a shortcut.
std::span<const ChordRule> chord_rules(RecordKeyKind kind);

// Record key + Space, with the modifiers the held record key itself produces; none when the record
// key has no long-dictation form. `while_key_down` names the record key.
std::optional<platform::KeyChord> long_dictation_chord(const RecordKey& record_key);

// Everything the hook swallows on a key-down, as chords: the record key (with any modifiers), the
// long-dictation Space while it is held, and every chord rule.
std::vector<platform::KeyChord> swallowed_chords(const RecordKey& record_key);

}  // namespace hesk::hotkey
