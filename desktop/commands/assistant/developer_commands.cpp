/*
 * Connects the developer mode's command names to their functions. The settings and match commands
 * work from the folders handed in at binding time, while the spoken report's commands look up
 * shared state through the call. Results are turned into JSON where there is something to return,
 * and failures leave through TRY as the call's rejection.
 */
#include "desktop/commands/assistant/developer_commands.h"

#include <cstdint>

#include "desktop/assistant/developer_match.h"
#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/problem_commands.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/shared_app.h"
#include "support/json/record.h"

namespace hesk::commands {

using support::json::Value;

namespace {

// The wall clock the pending report's age is read on, so normalised times agree with it.
std::int64_t now_unix_ms(const CommandContext& call) {
  return static_cast<std::int64_t>(shell::diag_now_ms(call.app.clock()));
}

}  // namespace

void bind_developer_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // Copied so that the bodies can capture it by value: they run after this function has returned
  // and must not refer back to the services parameter.
  auto folders = services.folders;
  dispatcher.bind("developer_get_settings", [folders](const CommandContext& call) -> support::Result<Value> {
    return support::json::to_value(assistant::developer_get_settings(*folders, now_unix_ms(call)));
  });
  dispatcher.bind("developer_save_settings",
                  [folders](const CommandContext& call) -> support::Result<Value> {
                    // decoded panics on a record that does not fit, so the record_check passed to
                    // bind below has to name the same type. Without that check any object or array
                    // would get this far, and a malformed one would end in the panic instead of a
                    // rejection.
                    TRY_ASSIGN(auto saved, assistant::developer_save_settings(
                                               *folders, call.args.decoded<assistant::DeveloperSettings>("settings"),
                                               now_unix_ms(call)));
                    return support::json::to_value(saved);
                  },
                  {{"settings", record_check<assistant::DeveloperSettings>()}});
  dispatcher.bind("developer_match_context", [folders](const CommandContext& call) -> support::Result<Value> {
    return support::json::to_value(assistant::developer_match_context(*folders, call.args.string("transcript")));
  });
  dispatcher.bind("developer_problem_begin", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY(assistant::developer_problem_begin(call.app, std::move(shared)));
    return Value();
  });
  dispatcher.bind("developer_problem_end", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY(assistant::developer_problem_end(call.app, std::move(shared), std::move(backend)));
    return Value();
  });
  dispatcher.bind("developer_problem_choose_project", [](const CommandContext& call) -> support::Result<Value> {
    // This reference points into the call's own arguments, so it is good only while the call is
    // being answered.
    const std::string& project_id = call.args.string("projectId");
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    // The solve owns its copies; its handle is dropped and its outcome reaches the page by events.
    TRY(assistant::developer_problem_choose_project(call.app, std::move(backend), project_id));
    return Value();
  });
  dispatcher.bind("developer_problem_dismiss", [](const CommandContext& call) -> support::Result<Value> {
    // Needs no managed state and reports no error, so this command cannot be rejected from here.
    assistant::developer_problem_dismiss(call.app);
    return Value();
  });
}

}  // namespace hesk::commands
