/*
 * Gives HUD actions a name for log lines; a value outside the four enumerators leaves the switch
 * and yields the placeholder text.
 */
#include "hotkey/hud_shortcut.h"

namespace hesk::hotkey {

std::string_view debug_name(HudShortcut shortcut) {
  switch (shortcut) {
    case HudShortcut::PlacementMode: return "PlacementMode";
    case HudShortcut::ResetPosition: return "ResetPosition";
    case HudShortcut::ToggleMessagePolishMode: return "ToggleMessagePolishMode";
    case HudShortcut::RetryLastFromAudio: return "RetryLastFromAudio";
  }
  return "HudShortcut(?)";
}

}  // namespace hesk::hotkey
