#pragma once
// Bodies of the meeting engine's session and read-only commands: the start and the stop of a
// meeting (each answering, and sending to every window as "meeting-engine-state", the status it
// ends in), the engine status and the live transcript. Only the start can be refused: with the
// sentence of the check that failed, the engine left as it was.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_meeting_engine_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
