#pragma once
// The desktop of the real-desktop road, one per process: a nested X desktop whose keyboard is a
// real device to the program (test_xserver::NestedDesktop), a session bus with its accessibility
// bus and a real dconf, the GTK field application, and a browser with a text area started on it
// before any program, as on a user's desktop where a browser is open.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/process/child.h"

namespace test_atspi {
class AtspiSession;
}
namespace test_xserver {
class NestedDesktop;
}

namespace test_road {

// The desktop's accessibility switch, as dconf names it.
inline constexpr std::string_view kAccessibilitySwitch = "/org/gnome/desktop/interface/toolkit-accessibility";

class RealDesktop {
 public:
  static std::optional<std::string> unavailable_reason();
  // Started on first use, its buses exported to the process (see test_atspi::AtspiSession::shared)
  // and kept until the process ends. A failed start is tried again on the next call.
  static support::Result<RealDesktop*> shared();

  ~RealDesktop();
  RealDesktop(const RealDesktop&) = delete;
  RealDesktop& operator=(const RealDesktop&) = delete;

  test_xserver::NestedDesktop& screen() { return *screen_; }
  test_atspi::AtspiSession& session() { return *session_; }
  int browser_pid() const { return browser_ ? browser_->pid() : 0; }
  // Whether the browser is still running.
  bool browser_running();

  // The record key pressed or released on the outer server, which hands it to the nested one
  // as its own keyboard's.
  void record_key(bool press);
  // No assistive technology announced on the session, and the desktop's accessibility switch
  // unset, as a desktop that never had one: what a road starts from.
  support::Result<void> leave_accessibility_unannounced();
  // One run of the dconf tool on the session's settings (a "read" answers "" for no value); its
  // output, or why it failed.
  support::Result<std::string> dconf(const std::vector<std::string>& arguments) const;

 private:
  RealDesktop();
  support::Result<void> start();

  std::unique_ptr<test_xserver::NestedDesktop> screen_;
  std::unique_ptr<test_atspi::AtspiSession> session_;
  std::optional<support::process::Child> browser_;
};

}  // namespace test_road
