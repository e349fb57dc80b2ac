#include "desktop/commands/dictation/app_state_commands.h"

#include <memory>
#include <string>

#include "desktop/commands/managed.h"
#include "desktop/commands/system/system_commands.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"

namespace hesk::commands {
namespace {

using support::json::Value;

// The lock is held for the build alone: the tray and the session ids are read after it is let go.
support::Result<shell::AppSnapshot> locked_snapshot(const CommandContext& call, shell::SharedApp& shared) {
  auto guard = shared.record.lock();
  if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
  return shell::build_app_snapshot(*guard, *shell::shell_environment(call.app)->folders);
}

Value answer(const CommandContext& call, const shell::AppSnapshot& snapshot) {
  return shell::snapshot_json(shell::app_state_payload(call.app, snapshot));
}

}  // namespace

CommandBody snapshot_body(bool refresh_tray, bool takes_probe) {
  return [refresh_tray, takes_probe](const CommandContext& call) -> support::Result<Value> {
    // The answer carries what the probes found last; a page that asks again (the set-up step
    // polls) gets what this ask started to look at. Asked to probe (a page's Refresh), the
    // answer waits for the probes and carries what they find now.
    if (auto permissions = call.app.try_state<shell::PermissionStates>()) {
      if (takes_probe && call.args.optional_boolean("probe").value_or(false)) {
        (void)permissions->refresh();
      } else {
        permissions->refresh_in_background();
      }
    }
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(shell::AppSnapshot snapshot, locked_snapshot(call, *shared));
    if (refresh_tray) shell::refresh_tray(call.app, snapshot.state);
    return answer(call, snapshot);
  };
}

void bind_app_state_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("bootstrap", snapshot_body(true));
  dispatcher.bind("get_snapshot", snapshot_body(false, true));
  // Only one mode is offered, so the key names nothing to switch to; it is still required.
  CommandBody set_mode = snapshot_body(true);
  dispatcher.bind("set_mode", [set_mode](const CommandContext& call) {
    (void)call.args.string("key");
    return set_mode(call);
  });
  bind_permission_requests(dispatcher, services, snapshot_body(false));
}

}  // namespace hesk::commands
