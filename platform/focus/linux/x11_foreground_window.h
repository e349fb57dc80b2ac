#pragma once
// The window in front on X11: the window manager's _NET_ACTIVE_WINDOW and the process it names
// in _NET_WM_PID, or, without a window manager that keeps it, the top-level window holding the X
// input focus. Neither changes while a program holds a key grab.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/focus/foreground_window.h"
#include "platform/keyboard/linux/x11_display.h"
#include "support/base/result.h"

namespace hesk::platform::x11 {

class X11ForegroundWindow final : public ForegroundWindowSource {
 public:
  // A connection of its own to `display` (the DISPLAY value); the error says why it could not open.
  static support::Result<std::shared_ptr<X11ForegroundWindow>> open(const std::string& display);

  // One round of reads on the connection, under its lock; nothing when no window is in front, the
  // window went away meanwhile, or the connection broke.
  std::optional<ForegroundWindow> foreground_window() override;

 private:
  explicit X11ForegroundWindow(DisplayPtr display) : display_(std::move(display)) {}

  std::mutex mutex_;
  DisplayPtr display_;
};

}  // namespace hesk::platform::x11
