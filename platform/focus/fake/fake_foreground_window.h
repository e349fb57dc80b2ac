#pragma once
// A window manager whose front window a test sets.

#include <mutex>
#include <optional>

#include "platform/focus/foreground_window.h"

namespace hesk::platform {

class FakeForegroundWindow final : public ForegroundWindowSource {
 public:
  std::optional<ForegroundWindow> foreground_window() override;
  // None: no window in front.
  void set(std::optional<ForegroundWindow> window);

 private:
  std::mutex mutex_;
  std::optional<ForegroundWindow> window_;
};

}  // namespace hesk::platform
