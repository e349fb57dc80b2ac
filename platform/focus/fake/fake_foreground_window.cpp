/*
 * Keeps one optional window that set() replaces and foreground_window() copies out, both under the
 * same mutex, so threads may mix the calls.
 */
#include "platform/focus/fake/fake_foreground_window.h"

#include <utility>

namespace hesk::platform {

std::optional<ForegroundWindow> FakeForegroundWindow::foreground_window() {
  std::lock_guard lock(mutex_);
  return window_;
}

void FakeForegroundWindow::set(std::optional<ForegroundWindow> window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

}  // namespace hesk::platform
