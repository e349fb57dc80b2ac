#pragma once
// One key event of the whole desktop as the keyboard hook sees it, and the hook's answer.

#include <cstdint>

namespace hesk::platform {

// Key-down covers the plain and the system (Alt-held) forms of a press, key-up likewise.
enum class KeyMessage : std::uint8_t { KeyDown, KeyUp, Other };

struct KeyHookEvent {
  KeyMessage message = KeyMessage::Other;
  std::uint32_t virtual_key = 0;  // Windows virtual-key numbering, whatever the platform
  // Synthesised by a program (an injector, a remote-control tool) rather than typed on a keyboard.
  bool injected = false;
  bool operator==(const KeyHookEvent&) const = default;
};

enum class KeyVerdict : std::uint8_t { PassOn, Swallow };

}  // namespace hesk::platform
