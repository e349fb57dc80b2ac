/*
 * Adapts dictation functions to the command interface: looks up the managed objects each one
 * needs, calls it and turns its result into a JSON value. The lookups happen on each call rather
 * than at binding, and a failed one returns its error before the dictation function runs. The two
 * end commands share one adapter, while the others have their own lambdas because their arguments
 * or answers differ.
 */
#include "desktop/commands/dictation_commands_binding.h"

#include <memory>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/dictation/dictation_commands.h"
#include "desktop/shell/app_snapshot.h"
#include "desktop/shell/dictation_states.h"
#include "desktop/shell/shared_app.h"

namespace hesk::commands {
namespace {

using support::json::Value;

using EndBody = support::Result<void> (*)(const shell::AppHandle&, std::shared_ptr<shell::SharedApp>,
                                          std::shared_ptr<backend_client::BackendState>);

// The two ends of a routed take answer null, like every body that has nothing to report.
CommandBody routed_end(EndBody end) {
  // Only a plain function pointer is captured, so the closure has nothing to keep alive and the
  // managed objects are held just for the length of a call.
  return [end](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY(end(call.app, std::move(shared), std::move(backend)));
    return Value();
  };
}

}  // namespace

void bind_dictation_commands(Dispatcher& dispatcher) {
  dispatcher.bind("toggle_recording", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    // The answer is built from the snapshot toggle_recording returns, not from a second read of
    // the shared state, which could have changed by then.
    TRY_ASSIGN(shell::AppSnapshot snapshot, dictation::toggle_recording(call.app, shared, std::move(backend)));
    return shell::snapshot_json(snapshot);
  });
  dispatcher.bind("kelo_followup_end", routed_end(&dictation::kelo_followup_end));
  dispatcher.bind("developer_problem_end", routed_end(&dictation::developer_problem_end));
  dispatcher.bind("paste_latest", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto latest, managed<shell::LatestResult>(call, "latest"));
    // False is an ordinary answer here, not a rejection; only an error from the lookup or from
    // paste_latest rejects the call.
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
