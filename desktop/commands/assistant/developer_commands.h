#pragma once
// Bodies of the developer problem mode's seven synchronous commands: the settings and project
// profiles (read and stored in the app-data folder), the trial match of a text, the spoken
// report's start and stop, and the choice or dismissal of a report parked after an ambiguous
// match. The choice starts the solve as a detached task and is answered at once.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_developer_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
