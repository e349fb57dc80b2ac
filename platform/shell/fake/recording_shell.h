#pragma once
// A Shell in memory for tests. It keeps every operation asked of it, in order, as readable log
// entries ("window main: show", "tray hesk: set_menu [..]", "events: emit app-state {}"), fails
// operations the test scripted to fail, and lets the test play the user and the system: remove
// windows, ask to close them, click tray items, send page events and command calls, open deep
// links, launch a second instance and end the event loop.
//
// Thread-safe. Handlers (close requests, tray clicks, listeners, run events, the command
// handler, deep links, second instances) run on the thread of the call that fires them, never
// under the fake's lock, so they may call back into the fake. Run events, close requests, tray
// clicks and main-thread posts run under the guard set with set_callback_guard, as the real
// loop runs them under its panic guard.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "support/events/fake_main_thread.h"

namespace hesk::platform::fake {

namespace detail {
class ShellCore;
class RecordingAutostart;
class RecordingSingleInstance;
class RecordingDeepLink;
class RecordingNotifications;
class RecordingUpdater;
class RecordingProcess;
}  // namespace detail

// Which optional facilities the fake shell offers; the missing ones come back as null.
struct Facilities {
  bool autostart = true;
  bool single_instance = true;
  bool deep_link = true;
  bool notifications = true;
  bool updater = true;
  bool process = true;
};

enum class FailureTimes { once, always };

// Runs a callback the shell fires, under the test's choice of guard (the program's panic guard,
// say), with the label the real loop gives it: "run_event", "window.close_requested",
// "tray.menu_click", or a post's own label.
using CallbackGuard = std::function<void(std::string_view label, const std::function<void()>& body)>;

// One event the core emitted; no target means every window.
struct EmittedEvent {
  std::optional<std::string> target;
  std::string name;
  support::json::Value payload;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// A window as the fake holds it. The fake has no frame: outer size equals inner size.
struct FakeWindowState {
  WindowProperties properties;  // as built
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool ignores_cursor_events = false;
  PhysicalPosition position;
  PhysicalSize inner_size;
  std::size_t close_handlers = 0;
};

struct FakeTrayState {
  std::string title;
  std::string tooltip;
  std::optional<Icon> icon;
  Menu menu;
};

// The answer to a command call the test made, once the handler (or a task it started) gives it.
class PendingCall {
 public:
  std::optional<CommandAnswer> answer() const;
  // Waits in real time, at most `real_bound`, for the answer.
  std::optional<CommandAnswer> wait(std::chrono::steady_clock::duration real_bound) const;

  void set(CommandAnswer answer);  // the resolver's end

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::optional<CommandAnswer> answer_;
};

class RecordingShell final : public Shell {
 public:
  // A window built without a size gets this one.
  static constexpr LogicalSize kDefaultInnerSize{800, 600};
  // How long run() waits for Exit before it gives up, so a test that forgets to exit fails
  // instead of hanging.
  static constexpr std::chrono::seconds kRunGuard{30};

  explicit RecordingShell(Facilities facilities = {});
  ~RecordingShell() override;

  // --- what happened ---
  // Every operation so far as "<target>: <operation>[ <detail>]", failed ones included. Lookups
  // (window, tray, window_labels) change nothing and are left out.
  std::vector<std::string> log() const;
  // Only the entries of one target: "window main", "tray hesk", "events", "app", "autostart",
  // "single-instance", "deep-link", "notification", "updater", "process".
  std::vector<std::string> log_of(std::string_view target) const;
  void clear_log();
  // Emitted events, in order, with their targets (emits that failed are not here).
  std::vector<EmittedEvent> emitted() const;
  std::optional<FakeWindowState> window_state(std::string_view label) const;
  std::optional<FakeTrayState> tray_state(std::string_view id) const;
  bool autostart_enabled() const;
  std::vector<std::string> registered_schemes() const;
  std::optional<std::string> installed_update() const;
  bool exited() const;
  std::optional<int> exit_code() const;  // none after an exit the user brought about
  bool restart_requested() const;

  // --- script ---
  // Makes the next (once) or every (always) call of `operation` on `target` fail with `text`;
  // the operation then changes nothing. Targets and operations are those of the log:
  // fail("window status-bar", "show", "no display").
  void fail(std::string target, std::string operation, std::string text, FailureTimes times = FailureTimes::once);
  void clear_failures();
  // From now on the callbacks listed above run under `guard`; empty: bare.
  void set_callback_guard(CallbackGuard guard);
  // The monitors in the system's order; `primary` indexes them (none: no primary).
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  // None: the pointer cannot be read.
  void set_cursor(std::optional<PhysicalPosition> position);
  void set_autostart_enabled(bool enabled);
  // The links the program "was started with" (DeepLink::current).
  void set_start_links(std::optional<std::vector<std::string>> links);
  // `current` until a request; a request while it is prompt turns it into `after_request`.
  void set_notification_permission(NotificationPermission current,
                                   NotificationPermission after_request = NotificationPermission::granted);
  // What Updater::check offers, and the chunks (and announced length) a download reports.
  void offer_update(std::optional<Update> update, std::vector<std::size_t> chunks = {},
                    std::optional<std::uint64_t> content_length = std::nullopt);

  // --- the user and the system ---
  // The window vanishes without any event (closed from outside); false when there is none.
  bool remove_window(std::string_view label);
  // The window's close button: close-requested handlers run; true when the window then closed.
  // Closing the last window asks the loop to exit without a code.
  bool request_close(std::string_view label);
  // Sets what the window system reports, as when the user moves or resizes the window.
  bool place_window(std::string_view label, PhysicalPosition position, PhysicalSize inner_size);
  // A click on a tray menu item; false when there is no such tray. Any id is passed on.
  bool click_tray_item(std::string_view tray_id, std::string item_id);
  // A page in window `label` emits: the core's listeners of `event` hear it.
  void page_emit(std::string_view label, std::string_view event, support::json::Value payload);
  // The system opens links of the program's scheme; false without the deep-link facility.
  bool open_deep_links(std::vector<std::string> urls);
  // The program is launched again; false without the single-instance facility.
  bool launch_second_instance(std::vector<std::string> arguments, std::string working_folder);
  void fire_ready();
  // The user asks the program to end (its last window is gone); ExitRequested without a code.
  void request_exit_from_user();
  // A page in window `label` calls command `name`; the answer arrives in the result.
  std::shared_ptr<PendingCall> invoke(std::string_view label, std::string_view name,
                                      CommandPayload payload = support::json::Value(support::json::Object{}));
  // The event-loop thread: posts wait here until the test runs them (each under the guard).
  support::FakeMainThread& fake_main_thread() { return main_thread_; }

  // --- Shell ---
  support::Result<std::shared_ptr<Window>> build_window(const WindowBuilder& builder) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  support::Result<std::vector<Monitor>> monitors() override;
  support::Result<std::optional<Monitor>> primary_monitor() override;
  support::Result<PhysicalPosition> cursor_position() override;
  support::Result<std::shared_ptr<Tray>> build_tray(TrayBuilder builder) override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  support::Result<void> emit(std::string_view event, support::json::Value payload) override;
  support::Result<void> emit_to(std::string_view label, std::string_view event, support::json::Value payload) override;
  ListenerId listen(std::string_view event, EventHandler handler) override;
  bool unlisten(ListenerId id) override;
  void set_command_handler(CommandHandler handler) override;
  void on_run_event(RunEventHandler handler) override;
  // Delivers Ready, then waits (at most kRunGuard) until Exit has been delivered. Posts are not
  // run here: the test runs them through fake_main_thread().
  void run() override;
  // Delivers ExitRequested and Exit before it returns.
  void exit(int code) override;
  support::MainThread& main_thread() override;
  Autostart* autostart() override;
  SingleInstance* single_instance() override;
  DeepLink* deep_link() override;
  Notifications* notifications() override;
  Updater* updater() override;
  Process* process() override;

 private:
  // Posts into main_thread_ with the work wrapped in the guard.
  class GuardedMainThread final : public support::MainThread {
   public:
    GuardedMainThread(std::shared_ptr<detail::ShellCore> core, support::FakeMainThread& target)
        : core_(std::move(core)), target_(target) {}
    bool post(std::string label, std::function<void()> work) override;
    bool is_current() const override { return target_.is_current(); }

   private:
    std::shared_ptr<detail::ShellCore> core_;
    support::FakeMainThread& target_;
  };

  std::shared_ptr<detail::ShellCore> core_;
  support::FakeMainThread main_thread_;
  GuardedMainThread guarded_main_thread_{core_, main_thread_};
  std::unique_ptr<detail::RecordingAutostart> autostart_;
  std::unique_ptr<detail::RecordingSingleInstance> single_instance_;
  std::unique_ptr<detail::RecordingDeepLink> deep_link_;
  std::unique_ptr<detail::RecordingNotifications> notifications_;
  std::unique_ptr<detail::RecordingUpdater> updater_;
  std::unique_ptr<detail::RecordingProcess> process_;
};

}  // namespace hesk::platform::fake
