#pragma once
// The four HUD shortcuts: placement mode on and off, reset of the pill's position, the message
// polish mode switch and the full retry of the last dictation from its saved audio.

#include "desktop/shell/app_handle.h"
#include "hotkey/hud_shortcut.h"

namespace hesk::shell {

inline constexpr std::string_view kPolishModeSaveFailedMessage = "Couldn't save polish mode. Try again.";

// Runs one action to its end on the calling thread (the press's own thread); the retry only
// starts its task. Reports its own failures.
void run_hud_shortcut(const AppHandle& app, hotkey::HudShortcut action);

}  // namespace hesk::shell
