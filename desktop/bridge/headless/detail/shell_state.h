#pragma once
// The state behind HeadlessShell and the handles it gives out. One lock guards the records;
// members marked "_locked" expect it held. Handlers are copied out and called without it, each
// under a panic guard.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/bridge/headless/event_loop.h"
#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/bridge/hub/shell_hub.h"

namespace hesk::headless::detail {

class HeadlessAutostart;
class HeadlessDeepLink;
class HeadlessNotifications;
class HeadlessUpdater;
class HeadlessProcess;

struct WindowRecord {
  std::uint64_t id = 0;  // tells a rebuilt window from the one an old handle points at
  WindowState state;
  std::vector<platform::CloseRequestedHandler> close_handlers;
};

struct TrayRecord {
  std::string id;
  TrayState state;
  platform::TrayMenuHandler on_menu_click;
};

struct ShellState {
  ShellState();
  ~ShellState();

  WindowRecord* window_by_label_locked(std::string_view label);
  WindowRecord* window_by_id_locked(std::uint64_t id);
  TrayRecord* tray_locked(std::string_view id);
  // The monitor holding the point, or null.
  const platform::Monitor* monitor_at_locked(platform::PhysicalPosition point) const;
  // The scale of the window's monitor; the primary's when it is on none; 1 without monitors.
  double scale_of_locked(const WindowRecord& window) const;
  double primary_scale_locked() const;
  void focus_only_locked(std::uint64_t id);

  // On the event loop, without the lock: close-requested handlers, then the window goes unless
  // one kept it; the last window gone asks the loop to exit without a code.
  void close_window(std::uint64_t id);
  // On the event loop: ExitRequested(code), then Exit and the loop's end unless prevented.
  void request_exit(std::optional<int> code);

  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
  // The bridge, the core's listeners, the command and run-event handlers, the link schemes.
  bridge::ShellHub hub;
  std::vector<std::string> arguments;

  mutable std::mutex mutex;
  std::vector<WindowRecord> windows;  // in creation order
  std::uint64_t next_window_id = 1;
  std::vector<TrayRecord> trays;
  std::vector<platform::Monitor> monitors;
  std::optional<std::size_t> primary;
  platform::PhysicalPosition cursor;
  bool exited = false;
  std::optional<int> exit_code;
  bool restart_requested = false;

  bool autostart_enabled = false;
  std::vector<ShownNotification> notifications;

  std::unique_ptr<HeadlessAutostart> autostart;
  std::shared_ptr<platform::Autostart> login_entry;  // the caller's start at login, or none
  std::unique_ptr<HeadlessDeepLink> deep_link;
  std::shared_ptr<platform::SingleInstance> single_instance;  // the caller's, or none
  std::unique_ptr<HeadlessNotifications> notifier;
  std::unique_ptr<HeadlessUpdater> updater;
  std::unique_ptr<HeadlessProcess> process;
};

// The failure of every operation on a window that has gone.
std::string window_gone_text(std::string_view label);

}  // namespace hesk::headless::detail
