#pragma once
// A private desktop whose keyboard is a real device to the programs on it: an Xvfb (the outer
// server, where the test's XTEST keys go), an Xephyr in a window on it (the desktop the programs
// use) and a window manager on the Xephyr, which hands the focus to the window the test
// activates. The pointer rests in the Xephyr window, so the outer server's keys go there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/base/result.h"
#include "support/process/child.h"
#include "testing/xserver/x_server.h"

namespace test_xserver {

// One window the window manager manages on the desktop.
struct ManagedWindow {
  unsigned long id = 0;
  int pid = 0;  // _NET_WM_PID; 0 when the window names none
  int width = 0;
  int height = 0;
  std::string title;
};

class NestedDesktop {
 public:
  // A failure guard for real events (a server or the window manager starting, a window taking
  // the focus); healthy ones take well under a second.
  static constexpr std::chrono::seconds kGuard{30};

  // Why the desktop cannot start here (a missing program), or nothing.
  static std::optional<std::string> unavailable_reason();
  static support::Result<std::unique_ptr<NestedDesktop>> start();

  ~NestedDesktop();
  NestedDesktop(const NestedDesktop&) = delete;
  NestedDesktop& operator=(const NestedDesktop&) = delete;

  // The desktop the programs use (the Xephyr), and the server around it.
  const std::string& display() const { return inner_->display(); }
  const std::string& outer_display() const { return outer_->display(); }

  // A key pressed or released on the desktop's keyboard: sent with XTEST to the outer server,
  // which hands it to the nested one as its own keyboard's. Returns once the outer server has
  // handled it.
  void key(unsigned long keysym, bool press);

  // The windows the window manager manages now, in its stacking order.
  std::vector<ManagedWindow> managed_windows() const;
  // Waits, woken by each change of the root window's properties (the managed windows, the
  // active one), until `done` holds; false when `guard` ran out first.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard = kGuard);
  // The first window of process `pid` the window manager manages, once it does (or `guard`
  // ran out).
  support::Result<unsigned long> managed_window_of(int pid, std::chrono::seconds guard = kGuard);
  // Asks the window manager to activate the first managed window of process `pid` and waits
  // until it is the active one.
  support::Result<void> activate(int pid);
  // The process of the active window; 0 when none is active or it names none.
  int active_pid() const;
  // The active window; 0 when none is.
  unsigned long active_window() const;

 private:
  NestedDesktop() = default;
  support::Result<void> window_manager_ready();

  std::unique_ptr<XServer> outer_;
  std::unique_ptr<XServer> inner_;
  std::optional<support::process::Child> window_manager_;
  void* display_ = nullptr;  // the test's own connection to the nested server
};

}  // namespace test_xserver
