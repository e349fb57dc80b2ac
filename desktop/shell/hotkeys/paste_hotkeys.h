#pragma once
// The keyboard hook's shortcut callbacks besides the record key: paste the latest result again
// (Ctrl+Alt+V), polish the selection with a preset (Alt+1 to Alt+5) and the HUD shortcuts. Each
// returns at once, as the hook thread needs, and leaves the work to a thread of its own; two quick
// presses may run side by side.
//
// The on_ functions give the thread they started so tests can wait for it; the hook's callbacks
// below let it run on by itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/dictation_states.h"
#include "hotkey/callback_slots.h"
#include "hotkey/hud_shortcut.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {

// Names the shortcut in the paste lines of the log.
inline constexpr std::string_view kPasteHotkeyLabel = "Ctrl+Alt+V";

// Copies the latest result under its lock (a poisoned lock: nothing, silently) and starts
// run_paste_hotkey with it; with nothing stored it only logs. None when no thread started.
std::optional<support::ThreadHandle> on_paste_hotkey(const AppHandle& app, const std::shared_ptr<LatestResult>& latest,
                                                     std::string_view label);
// Pastes through the clipboard without selecting all first; a failure is only logged.
void run_paste_hotkey(const AppHandle& app, const std::string& text);

// Starts the Alt+digit polish of the selection on its own thread.
support::ThreadHandle on_polish_shortcut(const AppHandle& app, std::uint8_t digit);
// Starts the HUD action on its own thread.
support::ThreadHandle on_hud_shortcut(const AppHandle& app, hotkey::HudShortcut action);

// The callbacks for the hook's PASTE_CB, SHORTCUT_CB and HUD_SHORTCUT_CB slots. The paste
// callback holds the LatestResult registered now.
hotkey::Callback paste_hotkey_callback(const AppHandle& app);
hotkey::ShortcutCallback polish_shortcut_callback(const AppHandle& app);
hotkey::HudShortcutCallback hud_shortcut_callback(const AppHandle& app);

}  // namespace hesk::shell
