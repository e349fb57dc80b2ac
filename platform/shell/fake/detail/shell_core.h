#pragma once
// The state behind RecordingShell and the handles it gives out. One lock guards all of it; the
// members marked "_locked" expect it held. Handlers are copied out and called without it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/fake/recording_shell.h"

namespace hesk::platform::fake::detail {

struct WindowRecord {
  std::uint64_t id = 0;  // tells a rebuilt window from the one an old handle points at
  FakeWindowState state;
  std::vector<CloseRequestedHandler> close_handlers;
};

struct TrayRecord {
  std::string id;
  FakeTrayState state;
  TrayMenuHandler on_menu_click;
};

struct Listener {
  ListenerId id = 0;
  std::string event;
  EventHandler handler;
};

struct ScriptedFailure {
  std::string target;
  std::string operation;
  std::string text;
  bool always = false;
};

struct LogEntry {
  std::string target;
  std::string text;  // the whole line
};

class ShellCore {
 public:
  // Runs `body` under the test's guard, as the real loop runs its callbacks under its panic guard.
  void guarded(std::string_view label, const std::function<void()>& body);

  // Appends "<target>: <operation>[ <detail>]" to the log.
  void record_locked(const std::string& target, std::string_view operation, std::string_view detail = {});
  // The scripted failure for this call, used up when it was a once-failure.
  std::optional<std::string> take_failure_locked(std::string_view target, std::string_view operation);
  // Both: the usual start of an operation that has nothing else to check first.
  std::optional<std::string> begin_locked(const std::string& target, std::string_view operation,
                                          std::string_view detail = {});

  WindowRecord* window_by_label_locked(std::string_view label);
  WindowRecord* window_by_id_locked(std::uint64_t id);
  TrayRecord* tray_locked(std::string_view id);
  // The monitor holding the point, or null.
  const Monitor* monitor_at_locked(PhysicalPosition point) const;
  // The window's monitor's scale; the primary's when it is on none; 1 without monitors.
  double scale_of_locked(const WindowRecord& window) const;
  double primary_scale_locked() const;
  void focus_only_locked(std::uint64_t id);

  // Without the lock. Closes the window unless a handler prevents it; true when it closed.
  bool close_window(std::uint64_t id);
  // Without the lock: ExitRequested(code), then Exit unless prevented.
  void request_exit(std::optional<int> code);
  void deliver_run_event(RunEvent& event);
  // Without the lock: to the core's listeners of `event`.
  void publish(std::string_view event, const support::json::Value& payload, const EventSource& source);
  // Without the lock: the deep-link facility's opening of `urls`.
  void open_urls(const std::vector<std::string>& urls);

  mutable std::mutex mutex;
  std::condition_variable exited_changed;

  std::vector<LogEntry> log;
  std::vector<ScriptedFailure> failures;

  std::vector<WindowRecord> windows;  // in creation order
  std::uint64_t next_window_id = 1;
  std::vector<TrayRecord> trays;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  std::optional<PhysicalPosition> cursor;

  std::vector<Listener> listeners;
  ListenerId next_listener_id = 1;
  std::vector<EmittedEvent> emitted;

  CommandHandler command_handler;
  std::vector<RunEventHandler> run_handlers;
  CallbackGuard guard;  // empty: callbacks run bare
  bool exited = false;
  std::optional<int> exit_code;
  bool restart_requested = false;

  bool autostart_enabled = false;
  std::vector<std::string> schemes;
  std::optional<std::vector<std::string>> start_links;
  std::vector<SecondInstanceHandler> second_instance_handlers;
  std::vector<OpenUrlHandler> open_url_handlers;
  NotificationPermission permission = NotificationPermission::granted;
  NotificationPermission permission_after_request = NotificationPermission::granted;
  std::optional<Update> offered_update;
  std::vector<std::size_t> download_chunks;
  std::optional<std::uint64_t> download_length;
  std::optional<std::string> installed_update;
};

// "window <label>", "tray <id>": the log targets of handles.
std::string window_target(std::string_view label);
std::string tray_target(std::string_view id);
// The failure of every operation on a window that has gone.
std::string window_gone_text(std::string_view label);
// Logical values become physical at `scale`, rounded to the nearest pixel.
PhysicalPosition physical_position(const Position& position, double scale);
PhysicalSize physical_size(const Size& size, double scale);

}  // namespace hesk::platform::fake::detail
