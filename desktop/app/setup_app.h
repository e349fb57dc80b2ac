#pragma once
// The set-up step: the ordered actions that wire the program together once the shell is built
// and every managed state registered. An action that fails ends start-up with its error (only
// building the tray may, later); the others log what they miss and go on.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/sidecar/notch_sidecar.h"
#include "hotkey/keyboard_hook.h"
#include "support/base/result.h"

namespace hesk::app {

struct SetupAction {
  using Run = std::function<support::Result<void>(const shell::AppHandle&)>;
  std::string_view name;
  Run run;
};

// What the set-up step takes from the launch besides the application handle.
struct SetupLaunch {
  std::vector<std::string> arguments;  // the command line, program path first
  shell::NotchSidecarSetup notch;      // where the sidecar is looked for; the switch
  // The hook the callbacks go to; null: the process's one. Tests give their own, since the
  // process's keeps whatever it holds for good.
  hotkey::KeyboardHook* keyboard_hook = nullptr;
};

// The running program's launch: its environment and executable path.
SetupLaunch current_launch(std::vector<std::string> arguments);

// The program's actions, in order. `backend` is what the backend step uses of the world (tests
// give their own; empty members take the real ones).
std::vector<SetupAction> setup_actions(shell::BackendGuardServices backend = {}, SetupLaunch launch = {});

// Runs `actions` in order; the first error ends the step and is returned.
support::Result<void> setup_app(const shell::AppHandle& app, const std::vector<SetupAction>& actions);

// What the shell offers beyond windows: each facility initialised in the program's order, or one
// line saying it is missing. `setup` runs between the deep links and the notifications.
support::Result<void> initialise_plugins_and_setup(const shell::AppHandle& app, const std::vector<SetupAction>& setup);

}  // namespace hesk::app
