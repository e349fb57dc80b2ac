#pragma once
// A body's managed-state parameter, looked up by type like the shell's own injection.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop/commands/dispatcher.h"
#include "support/events/managed_state.h"

namespace hesk::commands {

// The state of type T, or the refusal naming the parameter and the command. Start-up registers
// every state before a window loads, so the refusal means a start-up fault.
template <class T>
support::Result<std::shared_ptr<T>> managed(const CommandContext& call, std::string_view parameter) {
  if (auto state = call.app.try_state<T>()) return state;
  return std::unexpected(
      fmt::format("state not managed for field `{}` on command `{}`; the type {} was never registered", parameter,
                  call.name, support::readable_type_name(typeid(T))));
}

}  // namespace hesk::commands
