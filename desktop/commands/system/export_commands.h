#pragma once
// Bodies of the recording audio and export commands: the address of a history recording's audio,
// the history export and meeting audio copied into Downloads, and showing saved files.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_export_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
