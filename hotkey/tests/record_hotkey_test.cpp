/*
 * Table tests that fix the debug texts of RecordHotkey and HudShortcut and the key each
 * RecordHotkey variant leads to.
 */
#include "hotkey/record_hotkey.h"

#include <gtest/gtest.h>

#include "hotkey/hud_shortcut.h"

namespace hesk::hotkey {
namespace {

TEST(RecordHotkey, DebugFormAndKeyOfEachVariant) {
  struct Case {
    RecordHotkey hotkey;
    const char* debug;
    RecordKey key;
    std::optional<std::uint32_t> virtual_key;
  };
  // The codes 20 and 165 are kCapital and kRightMenu; Function has no virtual key, so its entry is
  // empty. The Modifier row uses a negative keycode and the largest 64-bit mask to show that both
  // print unchanged, while only win_vk, 92, goes into the RecordKey.
  const Case cases[] = {
      {RecordHotkey{}, "CapsLock", {RecordKeyKind::CapsLock, 0}, 20},
      {RecordHotkey{RecordHotkey::RightOption{}}, "RightOption", {RecordKeyKind::RightOption, 0}, 165},
      {RecordHotkey{RecordHotkey::Function{}}, "Function", {RecordKeyKind::Function, 0}, std::nullopt},
      {RecordHotkey{RecordHotkey::Modifier{-3, 18446744073709551615u, 92}},
       "Modifier { mac_keycode: -3, mac_mask: 18446744073709551615, win_vk: 92 }",
       {RecordKeyKind::Modifier, 92},
       92},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_string(c.hotkey), c.debug);
    EXPECT_EQ(record_key_of(c.hotkey), c.key) << c.debug;
    // This asks the expected key, which the line before has compared with the derived one.
    EXPECT_EQ(c.key.virtual_key(), c.virtual_key) << c.debug;
  }
}

TEST(HudShortcut, DebugNamesAreTheVariantNames) {
  struct Case {
    HudShortcut shortcut;
    const char* name;
  };
  const Case cases[] = {
      {HudShortcut::PlacementMode, "PlacementMode"},
      {HudShortcut::ResetPosition, "ResetPosition"},
      {HudShortcut::ToggleMessagePolishMode, "ToggleMessagePolishMode"},
      {HudShortcut::RetryLastFromAudio, "RetryLastFromAudio"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_name(c.shortcut), c.name);
}

}  // namespace
}  // namespace hesk::hotkey
