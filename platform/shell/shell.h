#pragma once
// The desktop shell the program runs in: its windows, the monitors they sit on, the tray icon,
// the event bus to the pages, the pages' command calls, the event loop and its run events, and
// the optional facilities (start at login, single instance, deep links, notifications, updater,
// process). Every operation is safe from any thread; those that touch windows or the tray are
// carried out on the event-loop thread, and handlers the shell calls run there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/command.h"
#include "platform/shell/events.h"
#include "platform/shell/geometry.h"
#include "platform/shell/monitor.h"
#include "platform/shell/plugins.h"
#include "platform/shell/run_event.h"
#include "platform/shell/tray.h"
#include "platform/shell/updater.h"
#include "platform/shell/window.h"
#include "support/base/result.h"
#include "support/events/main_thread.h"
#include "support/json/value.h"

namespace hesk::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // --- windows ---
  // Creates a window; fails when one with the same label exists, or with the system's text.
  virtual support::Result<std::shared_ptr<Window>> build_window(const WindowBuilder& builder) = 0;
  // The open window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // --- monitors and pointer ---
  // In the system's own order.
  virtual support::Result<std::vector<Monitor>> monitors() = 0;
  virtual support::Result<std::optional<Monitor>> primary_monitor() = 0;
  // The mouse pointer in physical desktop coordinates.
  virtual support::Result<PhysicalPosition> cursor_position() = 0;

  // --- tray ---
  // Fails when a tray with the same id exists, or with the system's text.
  virtual support::Result<std::shared_ptr<Tray>> build_tray(TrayBuilder builder) = 0;
  virtual std::shared_ptr<Tray> tray(std::string_view id) = 0;

  // --- event bus ---
  // To every window and to the core's listeners of `event`. Never waits for the pages.
  virtual support::Result<void> emit(std::string_view event, support::json::Value payload) = 0;
  // To the window `label` only; nobody hears it when no such window is open.
  virtual support::Result<void> emit_to(std::string_view label, std::string_view event,
                                        support::json::Value payload) = 0;
  // Handlers run on the thread that delivers the event and must return quickly.
  virtual ListenerId listen(std::string_view event, EventHandler handler) = 0;
  // False when no such listener is registered.
  virtual bool unlisten(ListenerId id) = 0;

  // --- commands from the pages ---
  // Replaces the handler; calls that arrive without one are rejected as not found.
  virtual void set_command_handler(CommandHandler handler) = 0;

  // --- event loop ---
  virtual void on_run_event(RunEventHandler handler) = 0;
  // Runs the event loop on the calling thread: Ready first, then windows, tray and posts, until
  // Exit has been delivered.
  virtual void run() = 0;
  // Asks the loop to exit with `code`: ExitRequested carrying the code, then Exit unless it was
  // prevented. Returns without waiting for them.
  virtual void exit(int code) = 0;
  // Posts to the event-loop thread.
  virtual support::MainThread& main_thread() = 0;

  // --- facilities; null when the shell has none ---
  virtual Autostart* autostart() = 0;
  virtual SingleInstance* single_instance() = 0;
  virtual DeepLink* deep_link() = 0;
  virtual Notifications* notifications() = 0;
  virtual Updater* updater() = 0;
  virtual Process* process() = 0;
};

}  // namespace hesk::platform
