#pragma once
// Bodies of the meeting engine's read-only commands: the engine status (which also goes out to
// every window as "meeting-engine-state") and the live transcript. Neither fails once the
// engine state is registered.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_meeting_engine_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
