#pragma once
// Bodies of the meeting engine's commands: the start and the stop of a meeting (each answering,
// and sending to every window as "meeting-engine-state", the status it ends in), the engine
// status and the live transcript; the microphone mute of the live capture; where one meeting
// stands in processing; and a new transcription pass of a stopped meeting. A refusal (of the
// start, of a bad meeting id, of a new pass) is the sentence of the check that failed, with the
// engine and its queue left as they were.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_meeting_engine_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
