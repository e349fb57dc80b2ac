#include "desktop/shell/hotkeys/hold_key_names.h"

#include <array>
#include <cstdint>

namespace hesk::shell {
namespace {

using Modifier = hotkey::RecordHotkey::Modifier;

struct NamedModifier {
  std::string_view name;
  Modifier key;
};

// The Windows virtual-key code of each key, with the other platform's key code and modifier mask
// carried along for the preferences that platform writes.
constexpr std::array<NamedModifier, 7> kModifiers{{
    {"left_command", Modifier{0x37, 0x8, 0x5B}},
    {"right_command", Modifier{0x36, 0x10, 0x5C}},
    {"left_control", Modifier{0x3B, 0x1, 0xA2}},
    {"right_control", Modifier{0x3E, 0x2000, 0xA3}},
    {"left_option", Modifier{0x3A, 0x20, 0xA4}},
    {"left_shift", Modifier{0x38, 0x2, 0xA0}},
    {"right_shift", Modifier{0x3C, 0x4, 0xA1}},
}};

}  // namespace

std::optional<hotkey::RecordHotkey> parse_hold_key(std::string_view name) {
  if (name == "fn" || name == "caps_lock") return hotkey::RecordHotkey{hotkey::RecordHotkey::CapsLock{}};
  if (name == "right_option") return hotkey::RecordHotkey{hotkey::RecordHotkey::RightOption{}};
  for (const NamedModifier& modifier : kModifiers) {
    if (modifier.name == name) return hotkey::RecordHotkey{modifier.key};
  }
  return std::nullopt;
}

}  // namespace hesk::shell
