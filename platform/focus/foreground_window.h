#pragma once
// The window in front, as the window manager tells it. Unlike an application's own word on the
// accessibility bus, the window manager's answer does not change while a program holds a key
// grab: a toolkit drops its window's "active" state for the length of the grab, which is just
// when the program asks which application a take is meant for.

#include <cstdint>
#include <optional>
#include <string>

namespace hesk::platform {

struct ForegroundWindow {
  std::uint64_t id = 0;                     // the window system's id of the window
  std::optional<std::uint32_t> process_id;  // the process the window names; none when it names none
  std::string title{};                      // "" when it has none

  bool operator==(const ForegroundWindow&) const = default;
};

class ForegroundWindowSource {
 public:
  virtual ~ForegroundWindowSource() = default;
  // The window in front; nothing when no window is or on error. Any thread.
  virtual std::optional<ForegroundWindow> foreground_window() = 0;
};

}  // namespace hesk::platform
