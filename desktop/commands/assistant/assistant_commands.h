#pragma once
// Bodies of the assistant's commands: its credentials and active thread, the send of one reviewed
// instruction (whose stream runs as a detached task; the call is answered at once), the spoken
// follow-up's press and release, and the three reads of its conversations.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_assistant_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
