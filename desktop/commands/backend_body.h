#pragma once
// A command body that works on the backend state, which start-up registers before any window loads.

#include <utility>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"

namespace hesk::commands {

template <class Body>
CommandBody with_backend(Body body) {
  return [body = std::move(body)](const CommandContext& call) -> support::Result<support::json::Value> {
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    return body(call, *backend);
  };
}

}  // namespace hesk::commands
