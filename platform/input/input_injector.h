#pragma once
// Synthetic keyboard input: a batch of key events goes to the focused application in one call.
// Close to what both a Windows injector and an X11 test-extension typist can do: either the whole
// batch or a prefix of it gets through, and the call says how much.

#include <cstddef>
#include <cstdint>
#include <span>

namespace hesk::platform {

// Event flags. A Unicode event carries one UTF-16 unit in `scan_code` with `virtual_key` 0.
inline constexpr std::uint32_t kKeyEventKeyUp = 2;
inline constexpr std::uint32_t kKeyEventUnicode = 4;

struct KeyEvent {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Sends the events in order and answers how many of them were injected (a prefix of the batch;
  // fewer than given when the target or the system blocks synthetic input).
  virtual std::size_t inject(std::span<const KeyEvent> events) = 0;
};

}  // namespace hesk::platform
