#include "desktop/app/setup_app.h"

#include "desktop/app/log_targets.h"

#include <fmt/format.h>

#include "core/paths/system_folder_provider.h"
#include "desktop/app/second_instance.h"
#include "desktop/config/app_config.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/events/frontend_listeners.h"
#include "desktop/shell/events/run_events.h"
#include "desktop/shell/hotkeys/hotkey_registration.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/meeting_pill.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_menu.h"
#include "desktop/shell/watchdog/fault_injection.h"
#include "desktop/shell/watchdog/stuck_watchdog.h"
#include "desktop/shell/xdg/login_and_notify.h"
#include "hotkey/hotkey.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"
#include "support/process/processes.h"

namespace hesk::app {
namespace {

// Recovery reads models and meeting folders; start-up does not wait for it.
support::Result<void> meeting_recovery(const shell::AppHandle& app) {
  support::spawn_thread("meeting-recovery", [app] {
    if (auto meetings = app.try_state<shell::MeetingProcessing>()) meetings->recover_meetings_at_startup();
  });
  return {};
}

support::Result<void> deep_link_listener(const shell::AppHandle& app) {
  shell::register_deep_link_listener(app);
  return {};
}

SetupAction::Run startup_token(std::vector<std::string> arguments) {
  return [arguments = std::move(arguments)](const shell::AppHandle& app) -> support::Result<void> {
    (void)shell::deliver_startup_auth_token(app, arguments);  // the thread runs on its own
    return {};
  };
}

// The schemes of the embedded configuration, in order; the first refusal ends the registration.
support::Result<void> deep_link_schemes(const shell::AppHandle& app) {
  platform::DeepLink* links = app.shell().deep_link();
  if (!links) return {};
  const config::AppConfig configuration = config::app_config();
  const support::json::Value* settings = configuration.plugin("deep-link");
  if (!settings) return {};
  const support::json::Value& schemes = (*settings)["desktop"]["schemes"];
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    const std::string* scheme = schemes[i].get_string();
    if (!scheme) continue;
    if (auto registered = links->register_scheme(*scheme); !registered) {
      support::log::warn(kDesktopLog, fmt::format("[deep-link] register_all failed: {}", registered.error()));
      return {};
    }
  }
  return {};
}

SetupAction::Run notch_sidecar(shell::NotchSidecarSetup setup) {
  return [setup = std::move(setup)](const shell::AppHandle& app) -> support::Result<void> {
    (void)shell::start_notch_sidecar(app, setup);  // the reader thread runs on its own
    return {};
  };
}

support::Result<void> frontend_listeners(const shell::AppHandle& app) {
  shell::register_frontend_listeners(app);
  return {};
}

support::Result<void> launch_at_login(const shell::AppHandle& app) {
  shell::sync_launch_at_login(app, core::system_folder_provider());
  return {};
}

// The only action whose failure ends start-up.
support::Result<void> tray(const shell::AppHandle& app) {
  return shell::setup_tray(app, app.state<shell::SharedApp>());
}

// This platform asks the user for no permission: the line says what was found, the accessibility
// bus reached and a display whose keys can be watched (its key source is managed only then).
support::Result<void> log_permissions(const shell::AppHandle& app) {
  auto permissions = app.try_state<shell::PermissionStates>();
  const bool accessibility = permissions && permissions->current().accessibility;
  const bool keys = app.try_state<shell::KeySourceState>() != nullptr;
  support::log::info(kDesktopLog, fmt::format("[perm] Accessibility={} InputMonitoring={}", accessibility, keys));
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

// A running notch sidecar stands in for the pill.
support::Result<void> announce_status_bar(const shell::AppHandle&) {
  if (shell::status_bar_suppressed()) return {};
  support::log::info(kDesktopLog, "[status-bar] startup preload scheduled — HUD will be created hidden after ready");
  return {};
}

support::Result<void> precreate_meeting_pill(const shell::AppHandle& app) {
  shell::precreate_meeting_pill(app);
  return {};
}

// Runs for the life of the program; the executor's shutdown at exit ends it.
support::Result<void> stuck_watchdog(const shell::AppHandle& app) {
  (void)shell::heal_stuck_states(app, app.state<shell::SharedApp>());
  return {};
}

support::Result<void> chaos_soak(const shell::AppHandle& app) {
  shell::start_chaos_soak(app);
  return {};
}

SetupAction::Run keyboard_hook(hotkey::KeyboardHook* hook) {
  return [hook](const shell::AppHandle& app) -> support::Result<void> {
    auto keys = app.try_state<shell::KeySourceState>();
    // The hook thread runs for the life of the process.
    (void)shell::register_hotkey_callbacks(hook ? *hook : hotkey::process_keyboard_hook(), app,
                                           app.state<shell::SharedApp>(), keys ? keys->source : nullptr,
                                           shell::shell_environment(app)->env);
    return {};
  };
}

void missing(std::string_view facility, std::string_view consequence) {
  support::log::info(kDesktopLog, fmt::format("[main] the shell offers no {}; {}", facility, consequence));
}

}  // namespace

SetupLaunch current_launch(std::vector<std::string> arguments) {
  SetupLaunch launch;
  launch.arguments = std::move(arguments);
  if (auto exe = support::process::current_exe()) launch.notch.exe_path = std::move(*exe);
  return launch;
}

std::vector<SetupAction> setup_actions(shell::BackendGuardServices backend_services, SetupLaunch launch) {
  // In the program's order; the actions other work brings take their numbered places.
  return {
      {"meeting_recovery", meeting_recovery},                         //  1.
      {"launch_at_login", launch_at_login},                           //  2.
      {"deep_link_listener", deep_link_listener},                     //  3.
      {"startup_token", startup_token(std::move(launch.arguments))},  //  4.
      {"deep_link_schemes", deep_link_schemes},                       //  5.
      {"permissions", log_permissions},                               //  6.
      {"backend", backend(std::move(backend_services))},              //  7. reap, start, record, its tasks and watchdog
      {"tray", tray},                                                 //  8.
      {"main_window", main_window_events},                            //  9.
      {"notch_sidecar", notch_sidecar(std::move(launch.notch))},      // 10. when it starts, 11 logs nothing
      {"status_bar", announce_status_bar},                            // 11.
      {"frontend_listeners", frontend_listeners},                     // 12.
      {"meeting_pill", precreate_meeting_pill},                       // 13.
      {"stuck_watchdog", stuck_watchdog},                             // 14.
      {"chaos_soak", chaos_soak},                                     // 15. only when switched on
      {"keyboard_hook", keyboard_hook(launch.keyboard_hook)},         // 16. the nine callbacks and the hook thread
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
    // The shell owns this handler: it holds the application weakly, so as not to keep the shell
    // alive through itself.
    single->on_second_instance([weak = shell::WeakAppHandle(app)](const std::vector<std::string>& arguments,
                                                                  const std::string& working_folder) {
      if (auto held = weak.lock()) on_second_instance(*held, arguments, working_folder);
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
