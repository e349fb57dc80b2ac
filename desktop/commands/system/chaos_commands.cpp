/*
 * Binds one command that passes its "kind" argument to the shell's fault injection and answers
 * with the text it returns, or rejects with its error.
 */
#include "desktop/commands/system/chaos_commands.h"

#include <string>

#include "desktop/shell/watchdog/fault_injection.h"

namespace hesk::commands {

void bind_chaos_commands(Dispatcher& dispatcher, const CommandServices&) {
  dispatcher.bind("chaos_inject", [](const CommandContext& call) -> support::Result<support::json::Value> {
    TRY_ASSIGN(std::string answer, shell::inject_chaos_fault(call.app, call.args.string("kind")));
    return support::json::Value(std::move(answer));
  });
}

}  // namespace hesk::commands
