/*
 * Checks that the chord tables and the decision function agree. Chords from swallowed_chords and
 * chord_rules are turned into the snapshot that just meets them and fed to decide_key_event, first
 * as they stand and then with one modifier condition broken. The last test pins the length and the
 * order of the list that swallowed_chords builds for each kind of record key.
 */
#include "hotkey/chord_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "hotkey/hook_decision.h"
#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

using platform::KeyChord;
using platform::KeyHookEvent;
using platform::KeyMessage;
using platform::KeyVerdict;
using platform::ModifierKey;

// The least snapshot that meets the chord: its required modifiers down, everything else up.
ModifierSnapshot snapshot_for(const KeyChord& chord) {
  ModifierSnapshot s;
  s.ctrl = chord.down.contains(ModifierKey::Ctrl);
  s.shift = chord.down.contains(ModifierKey::Shift);
  s.left_alt = chord.down.contains(ModifierKey::LeftAlt);
  s.right_alt = chord.down.contains(ModifierKey::RightAlt);
  // A required side Alt raises the generic flag too, because the platform reports both. A chord
  // that asks for AnyAlt gets the generic flag with neither side set.
  s.alt = s.left_alt || s.right_alt || chord.down.contains(ModifierKey::AnyAlt);
  return s;
}

// Covers the four kinds, and for Modifier both side keys, which have a long-dictation chord, and
// 120, which has none.
const RecordKey kRecordKeys[] = {
    {RecordKeyKind::CapsLock, 0},
    {RecordKeyKind::RightOption, 0},
    {RecordKeyKind::Function, 0},
    {RecordKeyKind::Modifier, vk::kLeftWin},
    {RecordKeyKind::Modifier, vk::kRightShift},
    {RecordKeyKind::Modifier, vk::kLeftControl},
    {RecordKeyKind::Modifier, vk::kLeftMenu},
    {RecordKeyKind::Modifier, 120},
};

// Labels a failure as kind/code, so the last record key above prints as "3/120".
std::string name(const RecordKey& key) {
  return std::to_string(static_cast<int>(key.kind)) + "/" + std::to_string(key.modifier_vk);
}

// What a grabbing source keeps back is exactly what the procedure swallows on a key-down.
TEST(ChordRules, EverySwallowedChordIsSwallowedByTheProcedure) {
  for (const RecordKey& record_key : kRecordKeys) {
    for (const KeyChord& chord : swallowed_chords(record_key)) {
      // A nonzero while_key_down marks a chord that counts only while that key is held, so the
      // held flag is set for it. For the record key's own entry the flag stays false, which makes
      // the event a first press and not a repeat.
      HookStateView state{record_key, chord.while_key_down != 0, false};
      HookDecision d = decide_key_event({KeyMessage::KeyDown, chord.virtual_key, false}, snapshot_for(chord), state);
      EXPECT_EQ(d.verdict, KeyVerdict::Swallow) << name(record_key) << " " << platform::describe(chord);
      // Swallowing alone would not be enough: an auto-repeat of the record key is also swallowed,
      // but with no action.
      EXPECT_NE(d.action, HookAction::None) << name(record_key) << " " << platform::describe(chord);
    }
  }
}

// Each condition of a chord matters: breaking any one of them stops the chord's action.
TEST(ChordRules, BreakingAnyModifierConditionStopsTheChord) {
  const ModifierKey all[] = {ModifierKey::Ctrl, ModifierKey::Shift, ModifierKey::LeftAlt, ModifierKey::RightAlt,
                             ModifierKey::AnyAlt};
  for (const RecordKey& record_key : kRecordKeys) {
    for (const ChordRule& rule : chord_rules(record_key.kind)) {
      // With the held flag false, long dictation cannot claim a Space chord, so the chord rule
      // itself has to produce the action.
      HookStateView state{record_key, false, false};
      const KeyHookEvent event{KeyMessage::KeyDown, rule.chord.virtual_key, false};
      HookAction wanted = decide_key_event(event, snapshot_for(rule.chord), state).action;
      for (ModifierKey key : all) {
        ModifierSnapshot s = snapshot_for(rule.chord);
        bool breaks = false;
        if (rule.chord.down.contains(key)) {
          breaks = true;
          if (key == ModifierKey::Ctrl) s.ctrl = false;
          if (key == ModifierKey::Shift) s.shift = false;
          // Only the side flag drops and the generic Alt stays down, so a rule that took any Alt
          // for the left one would be caught here.
          if (key == ModifierKey::LeftAlt) s.left_alt = false;
          if (key == ModifierKey::RightAlt) s.right_alt = false;
          // Any of the three Alt flags satisfies AnyAlt, so all three must go. The new snapshot
          // keeps only Ctrl and Shift.
          if (key == ModifierKey::AnyAlt) s = ModifierSnapshot{.ctrl = s.ctrl, .shift = s.shift};
        } else if (rule.chord.up.contains(key)) {
          breaks = true;
          if (key == ModifierKey::Ctrl) s.ctrl = true;
          if (key == ModifierKey::Shift) s.shift = true;
          if (key == ModifierKey::LeftAlt) s.left_alt = s.alt = true;
          if (key == ModifierKey::RightAlt) s.right_alt = s.alt = true;
          if (key == ModifierKey::AnyAlt) s.alt = true;
        }
        // A modifier the chord does not mention leaves the snapshot as it was, and the action
        // would rightly still fire.
        if (!breaks) continue;
        // The result is compared with the wanted action and not with None, since the changed
        // modifiers may happen to meet a different rule.
        EXPECT_NE(decide_key_event(event, s, state).action, wanted)
            << name(record_key) << " " << platform::describe(rule.chord) << " broken at " << static_cast<int>(key);
      }
    }
  }
}

TEST(ChordRules, TheListHoldsTheRecordKeyAndItsLongDictationSpace) {
  struct Case {
    const char* name;
    RecordKey record_key;
    std::size_t count;  // ten chord rules plus the record key's own entries
    std::uint32_t first_key;
  };
  const Case cases[] = {
      {"caps lock", {RecordKeyKind::CapsLock, 0}, 12, vk::kCapital},
      {"right option", {RecordKeyKind::RightOption, 0}, 12, vk::kRightMenu},
      {"function", {RecordKeyKind::Function, 0}, 10, vk::kDigit1},
      {"modifier without long dictation", {RecordKeyKind::Modifier, 120}, 11, 120},
  };
  for (const Case& c : cases) {
    std::vector<KeyChord> chords = swallowed_chords(c.record_key);
    // The size is asserted before front() and chords[1] are read. Caps Lock gives 10 + 1 + 1 = 12
    // with its Space entry, code 120 gives 10 + 1 = 11, and Function gives the bare 10, so its
    // list starts with the digit 1 rule.
    ASSERT_EQ(chords.size(), c.count) << c.name;
    EXPECT_EQ(chords.front().virtual_key, c.first_key) << c.name;
    if (c.count == 12) {
      EXPECT_EQ(chords[1].virtual_key, vk::kSpace) << c.name;
      EXPECT_EQ(chords[1].while_key_down, c.first_key) << c.name;
    }
  }
}

}  // namespace
}  // namespace hesk::hotkey
