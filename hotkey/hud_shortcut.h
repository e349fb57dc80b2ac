#pragma once
// The HUD actions that keyboard chords trigger.

#include <cstdint>
#include <string_view>

namespace hesk::hotkey {

enum class HudShortcut : std::uint8_t {
  PlacementMode = 0,
  ResetPosition = 1,
  ToggleMessagePolishMode = 2,
  RetryLastFromAudio = 3,
};

// The variant name, e.g. "ResetPosition".
std::string_view debug_name(HudShortcut shortcut);

}  // namespace hesk::hotkey
