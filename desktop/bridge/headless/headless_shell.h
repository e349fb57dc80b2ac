#pragma once
// The Shell without a display. Its windows are records in memory whose pages the loopback
// bridge serves (open a window's address in a browser to see it); its monitor is one virtual
// 1920 × 1080 screen; its tray keeps what it was given. The event loop runs on the thread that
// calls run(), and every run event, post, command and operation runs there, each under a panic
// guard that names it.
//
//   auto shell = HeadlessShell::start({.table = config::embedded_assets()});
//   (*shell)->build_window(WindowBuilder("main", "index.html"));
//   std::puts((*shell)->window_address("main")->c_str());
//   (*shell)->run();  // until exit()
//
// Facilities: start at login and deep links are records in memory; notifications go to the
// notification service on the session bus the caller names (and are kept and logged once shown); the updater never
// offers an update; a restart ends the loop (restart_requested() tells the caller to start the program again); the
// single-instance facility is the one the caller passes in, if any.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/bridge/shell_operations.h"
#include "desktop/config/asset_table.h"
#include "desktop/config/capabilities.h"
#include "desktop/config/local_asset_scope.h"
#include "platform/shell/shell.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::headless {

namespace detail {
struct ShellState;
}

// A window as the headless shell holds it. Without a frame, outer size equals inner size.
struct WindowState {
  platform::WindowProperties properties;  // as built
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool ignores_cursor_events = false;
  platform::PhysicalPosition position;
  platform::PhysicalSize inner_size;
};

struct TrayState {
  std::string title;
  std::string tooltip;
  std::optional<platform::Icon> icon;
  platform::Menu menu;
};

struct ShownNotification {
  std::string title;
  std::string body;
  friend bool operator==(const ShownNotification&, const ShownNotification&) = default;
};

class HeadlessShell final : public platform::Shell {
 public:
  // The one monitor the shell starts with: "headless", 1920 × 1080 at 0,0, scale 1.
  static platform::Monitor virtual_monitor();
  // A window built without a size gets this one.
  static constexpr platform::LogicalSize kDefaultInnerSize{800, 600};

  struct Options {
    config::AssetTable table;
    std::optional<config::LocalAssetScope> local_files;         // none: no local file is served
    std::optional<config::CapabilityTable> capabilities;        // none: the program's own table
    std::uint16_t port = 0;                                     // 0: the system picks one
    std::shared_ptr<support::Clock> clock;                      // none: the real clock
    bridge::ShellIdentity identity;                             // what app:name and app:version answer
    std::vector<std::string> arguments;                         // the command line, for deep links
    std::shared_ptr<platform::SingleInstance> single_instance;  // none: no such facility
    std::optional<std::filesystem::path> origin_file;           // see bridge::HubOptions
    std::shared_ptr<platform::Autostart> autostart;             // none: a flag of this run only
    std::string session_bus;                                    // D-Bus address; empty: no notifications
  };

  // Starts the bridge; the loop waits for run().
  static support::Result<std::unique_ptr<HeadlessShell>> start(Options options);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // --- beyond the Shell: the bridge, and the records for tests and a debug view ---
  bridge::Bridge& bridge();
  // The address that opens the open window `label` in a browser, with a fresh launch code.
  support::Result<std::string> window_address(std::string_view label);
  std::optional<WindowState> window_state(std::string_view label) const;
  std::optional<TrayState> tray_state(std::string_view id) const;
  std::vector<ShownNotification> notifications_shown() const;
  bool autostart_enabled() const;
  std::vector<std::string> registered_schemes() const;
  // Set by process:restart and Process::restart: the program should start again after run().
  bool restart_requested() const;
  // The code of the exit that ended run(); none before, or when it carried none.
  std::optional<int> exit_code() const;
  // Replaces the monitors (system order); `primary` indexes them, none: no primary.
  void set_monitors(std::vector<platform::Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_cursor_position(platform::PhysicalPosition position);
  // The window goes without any event, as when closed from outside; false when there is none.
  bool remove_window(std::string_view label);
  // A click on a tray item, delivered on the event loop; false when there is no such tray.
  bool click_tray_item(std::string_view tray_id, std::string item_id);

  // --- Shell ---
  support::Result<std::shared_ptr<platform::Window>> build_window(const platform::WindowBuilder& builder) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  support::Result<std::vector<platform::Monitor>> monitors() override;
  support::Result<std::optional<platform::Monitor>> primary_monitor() override;
  support::Result<platform::PhysicalPosition> cursor_position() override;
  support::Result<std::shared_ptr<platform::Tray>> build_tray(platform::TrayBuilder builder) override;
  std::shared_ptr<platform::Tray> tray(std::string_view id) override;
  support::Result<void> emit(std::string_view event, support::json::Value payload) override;
  support::Result<void> emit_to(std::string_view label, std::string_view event, support::json::Value payload) override;
  platform::ListenerId listen(std::string_view event, platform::EventHandler handler) override;
  bool unlisten(platform::ListenerId id) override;
  void set_command_handler(platform::CommandHandler handler) override;
  void on_run_event(platform::RunEventHandler handler) override;
  void run() override;
  void exit(int code) override;
  support::MainThread& main_thread() override;
  platform::Autostart* autostart() override;
  platform::SingleInstance* single_instance() override;
  platform::DeepLink* deep_link() override;
  platform::Notifications* notifications() override;
  platform::Updater* updater() override;
  platform::Process* process() override;

 private:
  explicit HeadlessShell(std::shared_ptr<detail::ShellState> state);
  std::shared_ptr<detail::ShellState> state_;
};

}  // namespace hesk::headless
