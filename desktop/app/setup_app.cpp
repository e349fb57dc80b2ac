#include "desktop/app/setup_app.h"

#include <fmt/format.h>

#include "core/paths/system_folder_provider.h"
#include "desktop/app/second_instance.h"
#include "desktop/shell/backend_guard.h"
#include "desktop/shell/login_and_notify.h"
#include "desktop/shell/meeting_pill.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/shared_app.h"
#include "desktop/shell/tray_menu.h"
#include "support/log/log.h"

namespace hesk::app {
namespace {

constexpr std::string_view kLogTarget = "hesk_desktop";

support::Result<void> launch_at_login(const shell::AppHandle& app) {
  shell::sync_launch_at_login(app, core::system_folder_provider());
  return {};
}

// The only action whose failure ends start-up.
support::Result<void> tray(const shell::AppHandle& app) {
  return shell::setup_tray(app, app.state<shell::SharedApp>());
}

support::Result<void> log_permissions(const shell::AppHandle&) {
  // This platform asks no permission of the user for key watching or text reading.
  support::log::info(kLogTarget, "[perm] Accessibility=true InputMonitoring=true");
  return {};
}

// Nothing here fails: a backend that does not start is logged and left to the watchdog.
SetupAction::Run backend(shell::BackendGuardServices services) {
  return [services = std::move(services)](const shell::AppHandle& app) -> support::Result<void> {
    shell::start_and_hand_off_backend(app, services);
    return {};
  };
}

support::Result<void> main_window_events(const shell::AppHandle& app) {
  shell::register_main_window_handler(app);
  return {};
}

support::Result<void> announce_status_bar(const shell::AppHandle&) {
  support::log::info(kLogTarget, "[status-bar] startup preload scheduled — HUD will be created hidden after ready");
  return {};
}

support::Result<void> precreate_meeting_pill(const shell::AppHandle& app) {
  shell::precreate_meeting_pill(app);
  return {};
}

void missing(std::string_view facility, std::string_view consequence) {
  support::log::info(kLogTarget, fmt::format("[main] the shell offers no {}; {}", facility, consequence));
}

}  // namespace

std::vector<SetupAction> setup_actions(shell::BackendGuardServices backend_services) {
  // In the program's order; the actions other work brings take their numbered places.
  return {
      //  1. meeting recovery thread
      {"launch_at_login", launch_at_login},  //  2.
      //  3. deep-link listener
      //  4. start-up sign-in token
      //  5. deep-link schemes
      {"permissions", log_permissions},                   //  6.
      {"backend", backend(std::move(backend_services))},  //  7. reap, start, record, its tasks and watchdog
      {"tray", tray},                                     //  8.
      {"main_window", main_window_events},                //  9.
      // 10. notch sidecar (when it starts, action 11 is skipped)
      {"status_bar", announce_status_bar},  // 11.
      // 12. front-end listeners
      {"meeting_pill", precreate_meeting_pill},  // 13.
                                                 // 14. stuck-state watchdog
                                                 // 15. fault-injection soak
                                                 // 16. keyboard-hook callbacks and the hook thread
  };
}

support::Result<void> setup_app(const shell::AppHandle& app, const std::vector<SetupAction>& actions) {
  for (const SetupAction& action : actions) TRY(action.run(app));
  return {};
}

support::Result<void> initialise_plugins_and_setup(const shell::AppHandle& app, const std::vector<SetupAction>& setup) {
  platform::Shell& shell = app.shell();
  if (!shell.autostart()) missing("start-at-login facility", "the launch-at-login preference has no effect");
  if (platform::SingleInstance* single = shell.single_instance()) {
    // The shell owns this handler, so the handler may hold the shell by address.
    single->on_second_instance([&shell](const std::vector<std::string>& arguments, const std::string& working_folder) {
      on_second_instance(shell, arguments, working_folder);
    });
  } else {
    missing("single-instance facility", "a second launch runs as a second program");
  }
  if (!shell.deep_link()) missing("deep-link facility", "tolvane:// links do not reach the program");
  TRY(setup_app(app, setup));
  if (!shell.notifications()) missing("notification facility", "no system notifications are shown");
  if (!shell.updater()) missing("updater", "updates are not offered");
  if (!shell.process()) missing("process facility", "the pages cannot restart the program");
  return {};
}

}  // namespace hesk::app
