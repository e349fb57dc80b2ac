#pragma once
// The state behind GtkShell and its handles. GTK is single-threaded: every GTK and WebKit object
// here is touched on the loop's thread only; other threads reach it through on_loop(), which
// posts and waits (bounded) for the answer.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/gtk/gtk_shell.h"
#include "desktop/bridge/hub/shell_hub.h"
#include "platform/shell/monitor.h"
#include "platform/shell/tray.h"
#include "platform/shell/window.h"
#include "support/events/main_thread.h"

namespace hesk::gtk::detail {

// Posts become GLib idle sources on the default main context, so they run in the order posted,
// between GTK's own events, whether run() or a test drives the context.
class GtkLoop final : public support::MainThread, public std::enable_shared_from_this<GtkLoop> {
 public:
  GtkLoop() : owner_(std::this_thread::get_id()) {}
  bool post(std::string label, std::function<void()> work) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  // Later posts are refused and queued ones dropped unrun.
  void end() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  std::thread::id owner_;
  std::atomic<bool> ended_{false};
};

// Work from another thread waits this long for the loop before it is given up; the loop answers
// in milliseconds unless it is blocked or was never run.
inline constexpr std::chrono::seconds kLoopAnswerGuard{10};

struct WindowRecord {
  std::uint64_t id = 0;  // tells a rebuilt window from the one an old handle points at
  platform::WindowProperties properties;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<platform::CloseRequestedHandler> close_handlers;
  GdkWindowState desktop_state = GdkWindowState(0);  // as the last window-state event said
};

struct TrayRecord {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the one installed, replaced whole
  platform::TrayMenuHandler on_menu_click;
};

struct GtkShellState {
  ~GtkShellState();

  // `work` on the loop: at once on its thread, else posted and waited for.
  template <class T>
  support::Result<T> on_loop(const char* label, std::function<support::Result<T>()> work) {
    if (loop->is_current()) return work();
    auto answer = std::make_shared<std::promise<support::Result<T>>>();
    auto future = answer->get_future();
    if (!loop->post(label, [answer, work = std::move(work)] { answer->set_value(work()); })) {
      return std::unexpected(std::string("the desktop's event loop has stopped"));
    }
    if (future.wait_for(kLoopAnswerGuard) != std::future_status::ready) {
      return std::unexpected(std::string("the desktop's event loop did not answer in time"));
    }
    return future.get();
  }

  WindowRecord* window_by_label(std::string_view label);
  WindowRecord* window_by_id(std::uint64_t id);
  TrayRecord* tray_by_id(std::string_view id);

  // The close button's path and close(): handlers first, then the window goes unless one kept
  // it. The last window gone asks the loop to exit without a code.
  void close_window(std::uint64_t id);
  // The window's widget was destroyed (by us or from outside): forget its record.
  void forget_window(std::uint64_t id);
  // ExitRequested(code), then Exit and the loop's end unless prevented. On the loop.
  void request_exit(std::optional<int> code);

  std::shared_ptr<GtkLoop> loop = std::make_shared<GtkLoop>();
  bridge::ShellHub hub;
  std::vector<std::string> arguments;
  std::string application_name;
  std::filesystem::path program;
  std::filesystem::path applications_folder;
  std::vector<std::pair<std::string, std::string>> xdg_environment;
  ExternalOpener open_external;

  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowRecord>> windows;  // in creation order
  std::uint64_t next_window_id = 1;
  std::vector<std::unique_ptr<TrayRecord>> trays;
  std::filesystem::path icon_folder;  // tray icons as files, for the indicator; made on first use
  bool tray_host_reported = false;
  bool notifications_ready = false;
  bool shutting_down = false;

  mutable std::mutex mutex;  // guards the three below, read from any thread
  bool exited = false;
  std::optional<int> exit_code;
  bool restart_requested = false;

  std::shared_ptr<platform::SingleInstance> single_instance;  // the caller's, or none
  std::shared_ptr<platform::Autostart> autostart;             // the caller's, or none
  std::unique_ptr<platform::DeepLink> deep_link;
  std::unique_ptr<platform::Notifications> notifier;
  std::unique_ptr<platform::Process> process;
};

// The failure of every operation on a window that has gone.
std::string window_gone_text(std::string_view label);

// Builds the GTK window and its view; the record is owned by `state` once this returns.
support::Result<WindowRecord*> create_window(GtkShellState& state, const platform::WindowProperties& properties);
// The monitor as the Shell reports it: physical pixels and the monitor's scale.
platform::Monitor monitor_of(GdkMonitor* monitor);
// Keeps a transparent window cut to what its page painted while no compositor blends it.
void cut_to_painted_area(GtkWidget* window, WebKitWebView* view);
std::shared_ptr<platform::Window> window_handle(std::shared_ptr<GtkShellState> state, const WindowRecord& record);

support::Result<std::shared_ptr<platform::Tray>> create_tray(std::shared_ptr<GtkShellState> state,
                                                             platform::TrayBuilder builder);
std::shared_ptr<platform::Tray> tray_handle(std::shared_ptr<GtkShellState> state, std::string id);
std::vector<std::string> tray_menu_lines(TrayRecord& tray);
bool activate_tray_item(TrayRecord& tray, std::string_view item_id);
void destroy_tray(TrayRecord& tray);

std::unique_ptr<platform::DeepLink> make_deep_link(GtkShellState& state);
std::unique_ptr<platform::Notifications> make_notifications(GtkShellState& state);
std::unique_ptr<platform::Process> make_process(GtkShellState& state, platform::Shell& shell);

}  // namespace hesk::gtk::detail
