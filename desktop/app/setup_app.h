#pragma once
// The set-up step: the ordered actions that wire the program together once the shell is built
// and every managed state registered. An action that fails ends start-up with its error (only
// building the tray may, later); the others log what they miss and go on.

#include <functional>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::app {

struct SetupAction {
  std::string_view name;
  std::function<support::Result<void>(const shell::AppHandle&)> run;
};

// The program's actions, in order.
std::vector<SetupAction> setup_actions();

// Runs `actions` in order; the first error ends the step and is returned.
support::Result<void> setup_app(const shell::AppHandle& app, const std::vector<SetupAction>& actions);

// What the shell offers beyond windows: each facility initialised in the program's order, or one
// line saying it is missing. `setup` runs between the deep links and the notifications.
support::Result<void> initialise_plugins_and_setup(const shell::AppHandle& app, const std::vector<SetupAction>& setup);

}  // namespace hesk::app
