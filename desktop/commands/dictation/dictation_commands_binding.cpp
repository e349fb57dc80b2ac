/*
 * Turns three page commands into calls on the dictation module. Each body first fetches the
 * managed state it needs, and a failed fetch ends the command with that error before dictation is
 * touched. Nothing is captured at bind time, so a body works on the state of the app that makes
 * the call.
 */
#include "desktop/commands/dictation/dictation_commands_binding.h"

#include <memory>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/dictation/dictation_commands.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::commands {

using support::json::Value;

void bind_dictation_commands(Dispatcher& dispatcher) {
  dispatcher.bind("toggle_recording", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    // The page gets the snapshot the toggle itself returned, with no second read of the state.
    TRY_ASSIGN(shell::AppSnapshot snapshot, dictation::toggle_recording(call.app, shared, std::move(backend)));
    return shell::snapshot_json(snapshot);
  });
  dispatcher.bind("paste_latest", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto latest, managed<shell::LatestResult>(call, "latest"));
    // A false here is still a successful answer; a failed paste call goes back as an error
    // instead.
    TRY_ASSIGN(bool pasted, dictation::paste_latest(call.app, *latest));
    return Value(pasted);
  });
  dispatcher.bind("retry_recording", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY(dictation::retry_recording(call.app, call.args.string("audioId"), std::move(shared), std::move(backend)));
    return Value();
  });
}

}  // namespace hesk::commands
