#pragma once
// The fault-injection command: testers trigger one named fault of the shell's fault injection.
// A refused injection (fault injection off, or an unknown kind) rejects the call with its
// sentence, so a caller cannot mistake it for an injected fault.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_chaos_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
