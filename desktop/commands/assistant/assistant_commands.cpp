/*
 * Connects the assistant's command names to the functions that carry them out. Each body looks up
 * the managed state it depends on, reads any arguments by key, calls into the assistant code and
 * hands back a JSON value. TRY and TRY_ASSIGN return at the first failure, so nothing after a
 * failed lookup runs and that error becomes the body's result.
 */
#include "desktop/commands/assistant/assistant_commands.h"

#include <optional>
#include <string_view>

#include "desktop/assistant/kelo_commands.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/assistant/kelo_threads.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::commands {

using support::json::Value;

namespace {

// The view borrows the text inside the optional, so the caller's optional must outlive every use
// of it. An absent text stays absent and is not turned into an empty one.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// The keys and accessors used in these bodies must agree with the command's row in the command
// table, since an accessor panics on an undeclared key or another type.
void bind_assistant_commands(Dispatcher& dispatcher) {
  dispatcher.bind("kelo_set_credentials", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<assistant::KeloState>(call, "state"));
    TRY(assistant::kelo_set_credentials(*state, call.args.string("serverUrl"), call.args.string("token")));
    return Value();
  });
  dispatcher.bind("kelo_send", [](const CommandContext& call) -> support::Result<Value> {
    // The body takes the state from the handle itself; checked here so that a start-up fault
    // rejects the call instead of ending the program.
    TRY(managed<assistant::KeloState>(call, "state"));
    const std::optional<std::string> thread = call.args.optional_string("threadId");
    // The stream owns its copies; its handle is dropped and the page learns the rest by events.
    (void)assistant::kelo_send(call.app, call.args.string("message"), view_of(thread));
    return Value();
  });
  dispatcher.bind("kelo_set_active_thread", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<assistant::KeloState>(call, "state"));
    const std::optional<std::string> thread = call.args.optional_string("threadId");
    assistant::kelo_set_active_thread(*state, view_of(thread));
    return Value();
  });
  dispatcher.bind("kelo_followup_begin", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY(assistant::kelo_followup_begin(call.app, std::move(shared)));
    return Value();
  });
  dispatcher.bind("kelo_followup_end", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    // Both states are fetched before the follow-up is ended, so a failed lookup rejects the call
    // with the follow-up untouched.
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY(assistant::kelo_followup_end(call.app, std::move(shared), std::move(backend)));
    return Value();
  });
  dispatcher.bind("kelo_list_threads", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<assistant::KeloState>(call, "state"));
    return assistant::kelo_list_threads(call.app, *state);
  });
  dispatcher.bind("kelo_thread_messages", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<assistant::KeloState>(call, "state"));
    return assistant::kelo_thread_messages(call.app, *state, call.args.string("threadId"));
  });
  dispatcher.bind("kelo_fetch_thread", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<assistant::KeloState>(call, "state"));
    TRY_ASSIGN(std::optional<std::string> content,
               assistant::kelo_fetch_thread(call.app, *state, call.args.string("threadId")));
    // No content is a successful call that answers with a default Value; only a failed fetch,
    // caught by the TRY_ASSIGN above, rejects it.
    return content ? Value(std::move(*content)) : Value();
  });
}

}  // namespace hesk::commands
