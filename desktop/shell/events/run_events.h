#pragma once
// The event loop's run events and the main window's close: whether the main window shows at
// start, why the program stays alive when its windows close, and the exit sequence at the end.
// Both handlers run under the panic guard with their own labels.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/events/shutdown.h"
#include "desktop/shell/xdg/xdg_autostart.h"  // kAutostartArgument
#include "platform/shell/run_event.h"
#include "platform/shell/window.h"

namespace hesk::shell {

struct RunEventServices {
  // The process's command-line arguments (the program's path first).
  std::vector<std::string> arguments;
  ExitServices exit;
};

// Ready: hide the main window for a start at login, else show and focus it. ExitRequested
// without a code: prevented (closing the last window never ends the program). Exit: the exit
// sequence, which ends the process.
void handle_run_event(const AppHandle& app, platform::RunEvent& event, const RunEventServices& services);

// A close request: kept open; a fullscreen window leaves fullscreen and comes to the front,
// any other is hidden.
void handle_main_window_event(platform::Window& window, platform::CloseRequest& request);

// Registers handle_main_window_event on the "main" window when it exists.
void register_main_window_handler(const AppHandle& app);

}  // namespace hesk::shell
