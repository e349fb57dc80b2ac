/*
 * Builds two fixed chord tables at compile time and picks one by the kind of record key. The
 * tables differ only in the modifiers their digit chords want. The long-dictation chord depends on
 * the record key itself, so it is worked out per call, and the swallow list joins all of these for
 * key sources that have to grab chords. The spans handed out point at static tables and stay valid
 * for the whole run.
 */
#include "hotkey/chord_rules.h"

#include <array>

#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

using platform::KeyChord;
using platform::ModifierSet;
using enum platform::ModifierKey;

constexpr ModifierSet kNoAlt{AnyAlt};
// Ctrl + left Alt, so that AltGr (Ctrl + right Alt) keeps typing its characters.
constexpr ModifierSet kCtrlLeftAltDown{Ctrl, LeftAlt};
constexpr ModifierSet kCtrlLeftAltUp{RightAlt, Shift};

// Digit 3 gives the key kDigit1 + 2. The final 0 in the chord ties it to no held key, and the HUD
// value is only a filler, since the decision code reads it for Hud rules alone.
constexpr ChordRule shortcut(std::uint8_t digit, ModifierSet down, ModifierSet up) {
  return ChordRule{KeyChord{vk::kDigit1 + digit - 1u, down, up, 0}, ChordAction::Shortcut, digit,
                   HudShortcut::PlacementMode, true};
}

constexpr ChordRule hud(std::uint32_t key, ModifierSet down, ModifierSet up, HudShortcut which) {
  return ChordRule{KeyChord{key, down, up, 0}, ChordAction::Hud, 0, which, false};
}

// Each of the ten rules has its own key, so at most one rule can match an event and the order does
// not decide which one fires.
constexpr std::array<ChordRule, 10> build_rules(ModifierSet digit_down, ModifierSet digit_up) {
  return {{
      shortcut(1, digit_down, digit_up),
      shortcut(2, digit_down, digit_up),
      shortcut(3, digit_down, digit_up),
      shortcut(4, digit_down, digit_up),
      shortcut(5, digit_down, digit_up),
      ChordRule{KeyChord{vk::kV, kCtrlLeftAltDown, kCtrlLeftAltUp, 0}, ChordAction::Paste, 0,
                HudShortcut::PlacementMode, true},
      hud(vk::kR, kCtrlLeftAltDown, kCtrlLeftAltUp, HudShortcut::RetryLastFromAudio),
      hud(vk::kOemSlash, {Ctrl, Shift}, kNoAlt, HudShortcut::PlacementMode),
      hud(vk::kOemPeriod, {Ctrl, Shift}, kNoAlt, HudShortcut::ResetPosition),
      hud(vk::kSpace, {Ctrl, Shift}, kNoAlt, HudShortcut::ToggleMessagePolishMode),
  }};
}

// Alt+3 matches, while Ctrl+Alt+3 does not, because Ctrl has to be up.
constexpr auto kDefaultRules = build_rules({AnyAlt}, {Ctrl, Shift});
// The right Alt has to be up as well, so left Alt+2 does not fire while the right Alt is held to
// record.
constexpr auto kRightOptionRules = build_rules({LeftAlt}, {RightAlt, Ctrl, Shift});

}  // namespace

std::span<const ChordRule> chord_rules(RecordKeyKind kind) {
  if (kind == RecordKeyKind::RightOption) return kRightOptionRules;
  return kDefaultRules;
}

std::optional<KeyChord> long_dictation_chord(const RecordKey& record_key) {
  auto chord = [&](ModifierSet down, ModifierSet up) {
    // The key is dereferenced unchecked, so this may be called only for record keys that have a
    // virtual key; the Function case returns without calling it.
    return KeyChord{vk::kSpace, down, up, *record_key.virtual_key()};
  };
  switch (record_key.kind) {
    case RecordKeyKind::CapsLock: return chord({}, {Ctrl, Shift, AnyAlt});
    case RecordKeyKind::RightOption: return chord({RightAlt}, {LeftAlt, Ctrl, Shift});
    case RecordKeyKind::Function: return std::nullopt;
    case RecordKeyKind::Modifier:
      // A held Shift, Ctrl or left Alt shows up in the modifier snapshot, so it has to be in the
      // down set: with left Ctrl as record key, Space wants Ctrl down and Shift and Alt up. The
      // Windows keys are in no set here, so they use the same sets as Caps Lock.
      switch (record_key.modifier_vk) {
        case vk::kLeftWin:
        case vk::kRightWin: return chord({}, {Ctrl, Shift, AnyAlt});
        case vk::kLeftShift:
        case vk::kRightShift: return chord({Shift}, {Ctrl, AnyAlt});
        case vk::kLeftControl:
        case vk::kRightControl: return chord({Ctrl}, {Shift, AnyAlt});
        case vk::kLeftMenu: return chord({LeftAlt}, {RightAlt, Ctrl, Shift});
        default: return std::nullopt;
      }
  }
  return std::nullopt;
}

std::vector<KeyChord> swallowed_chords(const RecordKey& record_key) {
  std::vector<KeyChord> chords;
  // The record key has to stay first: KeyboardHook::grab_chords takes the front entry for it. With
  // Caps Lock the list has 1 + 1 + 10 = 12 chords.
  if (auto key = record_key.virtual_key()) chords.push_back(KeyChord{*key, {}, {}, 0});
  if (auto space = long_dictation_chord(record_key)) chords.push_back(*space);
  for (const ChordRule& rule : chord_rules(record_key.kind)) chords.push_back(rule.chord);
  return chords;
}

}  // namespace hesk::hotkey
