#pragma once
// Binds the bodies that read this machine's speech-setup policy and read and write the local
// preferences record, and the model overview the speech settings show beside them.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_desktop_prefs_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
