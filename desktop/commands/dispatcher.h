#pragma once
// The one handler through which the pages reach the program's commands. A call's name is looked
// up in the command table; an unknown name is left to the shell ("Command {} not found"). A
// synchronous command takes its arguments and runs its body on the calling thread (the shell's
// event-loop thread), one call at a time, and is answered before dispatch returns; an
// asynchronous one moves, resolver and all, into a detached task on the executor, which takes the
// arguments, runs the body and answers. A command whose body is not bound yet takes its
// arguments like the rest and is then refused with kNotAvailableText.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/commands/arguments.h"
#include "desktop/commands/command_table.h"
#include "desktop/shell/app_handle.h"
#include "platform/shell/command.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::commands {

inline constexpr std::string_view kNotAvailableText = "This command is not available in this version yet.";

// The rejection of a call whose body failed unexpectedly (a panic); the panic itself is logged
// and reported by the guard it ran under.
std::string unanswered_text(std::string_view command);

struct CommandContext {
  const shell::AppHandle& app;
  std::string_view name;
  const Arguments& args;
};

// A value answers the call; an error sentence rejects it as a JSON string.
using CommandBody = std::function<support::Result<support::json::Value>(const CommandContext&)>;

class Dispatcher {
 public:
  // Holds `app` weakly: whoever runs the program keeps it.
  explicit Dispatcher(const shell::AppHandle& app);

  // Gives `name` its body, with the checks of its record arguments. Bodies are bound while the
  // program starts, before the dispatcher takes calls; binding an unknown name or binding twice
  // is a programming error (panics).
  void bind(std::string_view name, CommandBody body, RecordChecks checks = {});
  bool bound(std::string_view name) const;

  // True when the call is answered or a task it started will answer it; false, with the call
  // untouched and unanswered, when the name is not a command.
  bool dispatch_command(platform::CommandInvocation call) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The shell's command handler over `dispatcher`, which it keeps alive.
platform::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace hesk::commands
