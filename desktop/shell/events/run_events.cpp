/*
 * Decides what the run events and a close request on the main window lead to. At ready, the
 * autostart argument settles whether the main window is hidden or shown; the exit event hands over
 * to the exit sequence. A close request never closes the window, and an exit request without a
 * code is held back, so the process outlives its visible windows.
 */
#include "desktop/shell/events/run_events.h"

#include "desktop/shell/logging/log_targets.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kMainLabel = "main";

void on_ready(const AppHandle& app, const RunEventServices& services) {
  // Needs an argument equal to the whole autostart text; its position does not matter.
  bool at_login =
      std::find(services.arguments.begin(), services.arguments.end(), kAutostartArgument) != services.arguments.end();
  if (!at_login) {
    show_main_window(app.shell());
    return;
  }
  if (auto main = app.shell().window(kMainLabel)) (void)main->hide();
  support::log::info(kDesktopLog, "[main] launch-at-login startup — main window left hidden");
}

}  // namespace

void handle_run_event(const AppHandle& app, platform::RunEvent& event, const RunEventServices& services) {
  run_guarded_callback("run_event", [&] {
    switch (event.kind()) {
      case platform::RunEvent::Kind::ready: on_ready(app, services); break;
      case platform::RunEvent::Kind::exit_requested:
        if (!event.exit_code()) event.prevent_exit();
        break;
      case platform::RunEvent::Kind::exit: run_exit_sequence(app, services.exit); break;
    }
  });
}

void handle_main_window_event(platform::Window& window, platform::CloseRequest& request) {
  run_guarded_callback("window.main_event", [&] {
    // Prevented before anything else, so the window is kept whatever the calls below return.
    request.prevent();
    auto fullscreen = window.is_fullscreen();
    // A failed query counts as not fullscreen, and the window is then hidden.
    if (fullscreen && *fullscreen) {
      (void)window.set_fullscreen(false);
      (void)window.show();
      (void)window.unminimise();
      (void)window.set_focus();
      return;
    }
    (void)window.hide();
  });
}

void register_main_window_handler(const AppHandle& app) {
  std::shared_ptr<platform::Window> main = app.shell().window(kMainLabel);
  if (!main) return;
  // The shell by address (it keeps this handler, so the handler never outlives it), and the
  // window looked up at each request: a window object handed out is only a handle to it.
  platform::Shell* shell = &app.shell();
  (void)main->on_close_requested([shell](platform::CloseRequest& request) {
    // When the window can no longer be found, the request is left as it came and is not prevented.
    if (auto window = shell->window(kMainLabel)) handle_main_window_event(*window, request);
  });
}

}  // namespace hesk::shell
