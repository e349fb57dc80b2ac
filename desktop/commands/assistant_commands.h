#pragma once
// Bodies of the assistant's five synchronous commands: its credentials and active thread, the
// send of one reviewed instruction (whose stream runs as a detached task; the call is answered
// at once) and the spoken follow-up's press and release.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_assistant_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
