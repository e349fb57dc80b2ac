#pragma once
// The Shell on a desktop: each window is a GTK window holding a WebKit view of the program's page,
// served by the loopback bridge; the tray is an AppIndicator icon; notifications go to the
// desktop's notification server; link schemes are claimed with a desktop entry and xdg-mime.
// The GTK main loop is the event loop: it runs on the thread that started the shell, which must
// be the one that calls run(), and every run event, post, command and operation runs there.
//
//   auto shell = GtkShell::start({.hub = {.table = config::embedded_assets()}});
//   if (!shell) { /* no display: use the headless shell */ }
//   (*shell)->build_window(WindowBuilder("main", "index.html"));
//   (*shell)->run();  // until exit()
//
// A view runs the bridge's script at document start for the bridge's origin only, so its
// address never holds a launch code and a page of any other origin gets no token. A view never
// leaves the origin: a navigation elsewhere, or a new window, goes to the link opener instead.
//
// Facilities: notifications go to the desktop's server and permission stands granted; deep
// links claim their scheme with xdg-mime; start at login and single instance are the caller's,
// if given; there is no updater; a restart ends the loop (restart_requested() tells the caller).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/bridge/hub/shell_hub.h"
#include "platform/shell/shell.h"
#include "support/base/result.h"

namespace hesk::gtk {

namespace detail {
struct GtkShellState;
}

// Where a link that a window may not open itself goes.
using ExternalOpener = std::function<void(const std::string& uri)>;

class GtkShell final : public platform::Shell {
 public:
  // A window built without a size gets this one.
  static constexpr platform::LogicalSize kDefaultInnerSize{800, 600};
  // The desktop entry that claims the program's link schemes.
  static constexpr std::string_view kLinkEntryName = "tolvane-links.desktop";

  struct Options {
    bridge::HubOptions hub;
    std::vector<std::string> arguments;  // the command line, for deep links
    std::string application_name = "Tolvane";
    // The program a link starts (the desktop entry's Exec); none: this process's executable.
    std::optional<std::filesystem::path> program;
    // Where the link entry goes; none: "$XDG_DATA_HOME/applications" (else ~/.local/share).
    std::optional<std::filesystem::path> applications_folder;
    // Added to xdg-mime's environment (XDG_DATA_HOME, XDG_CONFIG_HOME, …).
    std::vector<std::pair<std::string, std::string>> xdg_environment;
    ExternalOpener open_external;  // none: links that leave the origin are dropped with a log line
    // Forces GTK's window scale (physical pixels per logical one); none: the display's own.
    std::optional<int> window_scale;
    std::shared_ptr<platform::SingleInstance> single_instance;  // none: no such facility
    std::shared_ptr<platform::Autostart> autostart;             // none: no such facility
    // Where the web views keep what their pages store (local storage, cookies, caches), made
    // 0700; none: nothing is kept, and every run starts from the same state.
    std::optional<std::filesystem::path> web_data_folder;
  };

  // Whether GTK can use the desktop's display (DISPLAY or WAYLAND_DISPLAY set, and GTK opens
  // it). Opens it on the first call, on the calling thread, which must then run the shell.
  static bool display_available();
  // Opens the display (DISPLAY or WAYLAND_DISPLAY) and starts the bridge; fails with the reason
  // when there is no display GTK can use. Call on the thread that will call run().
  static support::Result<std::unique_ptr<GtkShell>> start(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // --- beyond the Shell: the bridge, and what tests and a debug view look at ---
  bridge::Bridge& bridge();
  // Runs pending loop work on the loop's thread until `done` holds or `guard` passes; for code
  // that drives the loop itself (tests) before or instead of run(). True when `done` held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds guard);
  // The X window of the open window `label`; none elsewhere (Wayland) or without such a window.
  std::optional<unsigned long> x_window(std::string_view label);
  // Saves what the view of `label` shows as a PNG; waits (bounded) for WebKit to draw it.
  support::Result<void> save_snapshot(std::string_view label, const std::filesystem::path& png);
  // The texts of the tray's menu as GTK holds them, one per line, submenus indented.
  std::optional<std::vector<std::string>> tray_menu_lines(std::string_view id);
  // Activates the tray menu item `item_id` as a click does; false when there is none.
  bool activate_tray_item(std::string_view tray_id, std::string_view item_id);
  // Asks the window to close as its close button does (the delete event); false without one.
  bool request_close_from_desktop(std::string_view label);
  // Runs `body` as an async JavaScript function in the page of `label` and gives its result as
  // compact JSON (a promise is awaited); fails with the page's exception text.
  support::Result<std::string> evaluate(std::string_view label, const std::string& body);
  // The same without waiting: `done` gets the JSON or the failure on the loop. For code running
  // inside the loop, which must not run it again.
  void evaluate_async(std::string_view label, const std::string& body,
                      std::function<void(support::Result<std::string>)> done);
  // Calls `done` on the loop once the page of `label` has finished loading (at once when it has).
  void when_loaded(std::string_view label, std::function<void(bool loaded)> done);
  // Set by Process::restart: the program should start again after run().
  bool restart_requested() const;
  // The code of the exit that ended the loop; none before, or when it carried none.
  std::optional<int> exit_code() const;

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
  platform::Updater* updater() override { return nullptr; }
  platform::Process* process() override;

 private:
  explicit GtkShell(std::shared_ptr<detail::GtkShellState> state);
  std::shared_ptr<detail::GtkShellState> state_;
};

}  // namespace hesk::gtk
