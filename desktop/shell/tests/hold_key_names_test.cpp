/*
 * Checks which names of hold keys are understood, and what the keyboard hook watches once it is
 * given the parsed key. The names go through a table that also lists near misses, and two of them
 * are then followed into a real hook object.
 */
#include "desktop/shell/hotkeys/hold_key_names.h"

#include <gtest/gtest.h>

#include <optional>

#include "hotkey/keyboard_hook.h"

namespace hesk::shell {
namespace {

using hotkey::RecordHotkey;
using Modifier = RecordHotkey::Modifier;

TEST(HoldKeyNames, EveryNameAndNothingElse) {
  struct Case {
    const char* name;
    std::optional<RecordHotkey> expected;
  };
  const RecordHotkey caps{RecordHotkey::CapsLock{}};
  // Names must match exactly: another letter case, a stray space or a shortened form such as
  // right_ctrl gives no key, never a nearest match.
  const Case cases[] = {
      {"fn", caps},  // never Function: the hook could not watch it here
      {"caps_lock", caps},
      {"right_option", RecordHotkey{RecordHotkey::RightOption{}}},
      {"left_command", RecordHotkey{Modifier{0x37, 0x8, 0x5B}}},
      {"right_command", RecordHotkey{Modifier{0x36, 0x10, 0x5C}}},
      {"left_control", RecordHotkey{Modifier{0x3B, 0x1, 0xA2}}},
      {"right_control", RecordHotkey{Modifier{0x3E, 0x2000, 0xA3}}},
      {"left_option", RecordHotkey{Modifier{0x3A, 0x20, 0xA4}}},
      {"left_shift", RecordHotkey{Modifier{0x38, 0x2, 0xA0}}},
      {"right_shift", RecordHotkey{Modifier{0x3C, 0x4, 0xA1}}},
      {"Left_Control", std::nullopt},
      {"FN", std::nullopt},
      {"right_shift ", std::nullopt},
      {" caps_lock", std::nullopt},
      {"right_ctrl", std::nullopt},
      {"function", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hold_key(c.name), c.expected) << '"' << c.name << '"';
}

TEST(HoldKeyNames, ModifierNamesGiveTheHookTheirWindowsKey) {
  // What the hook watches is the virtual key alone; the other platform's codes ride along unused.
  hotkey::KeyboardHook hook;
  // Dereferencing is valid only because the table above shows that this name parses.
  hook.set_record_hotkey(*parse_hold_key("right_control"));
  // Of the three numbers listed for right_control only the last, 0xA3, reaches the hook's key.
  EXPECT_EQ(hook.record_key(), (hotkey::RecordKey{hotkey::RecordKeyKind::Modifier, 0xA3}));
  hook.set_record_hotkey(*parse_hold_key("fn"));
  EXPECT_EQ(hook.record_key().kind, hotkey::RecordKeyKind::CapsLock);
}

}  // namespace
}  // namespace hesk::shell
