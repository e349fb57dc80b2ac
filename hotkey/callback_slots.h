#pragma once
// The callbacks the application registers with the keyboard hook. Each slot is filled once for
// the life of the hook; the first registration wins.

#include <cstdint>
#include <functional>
#include <string_view>

#include "hotkey/detail/set_once_cell.h"
#include "hotkey/hud_shortcut.h"

namespace hesk::hotkey {

using Callback = std::function<void()>;
using ShortcutCallback = std::function<void(std::uint8_t digit)>;  // 1 to 5
using HudShortcutCallback = std::function<void(HudShortcut)>;

struct CallbackSlots {
  detail::SetOnceCell<const Callback> record_press;
  detail::SetOnceCell<const Callback> record_release;
  detail::SetOnceCell<const Callback> long_dictation;
  detail::SetOnceCell<const ShortcutCallback> shortcut;
  detail::SetOnceCell<const Callback> paste;
  detail::SetOnceCell<const HudShortcutCallback> hud_shortcut;
};

// A slot by name, typed by the callback it holds, so a callback cannot land in a slot of another
// signature.
template <class F>
struct HotkeySlot {
  detail::SetOnceCell<const F> CallbackSlots::*cell;
  std::string_view name;
};

inline constexpr HotkeySlot<Callback> RECORD_PRESS_CB{&CallbackSlots::record_press, "RECORD_PRESS_CB"};
inline constexpr HotkeySlot<Callback> RECORD_RELEASE_CB{&CallbackSlots::record_release, "RECORD_RELEASE_CB"};
inline constexpr HotkeySlot<Callback> LONG_DICTATION_CB{&CallbackSlots::long_dictation, "LONG_DICTATION_CB"};
inline constexpr HotkeySlot<ShortcutCallback> SHORTCUT_CB{&CallbackSlots::shortcut, "SHORTCUT_CB"};
inline constexpr HotkeySlot<Callback> PASTE_CB{&CallbackSlots::paste, "PASTE_CB"};
inline constexpr HotkeySlot<HudShortcutCallback> HUD_SHORTCUT_CB{&CallbackSlots::hud_shortcut, "HUD_SHORTCUT_CB"};

}  // namespace hesk::hotkey
