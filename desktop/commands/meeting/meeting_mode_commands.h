#pragma once
// Bodies of the dictation meeting-mode commands: entering meeting mode (the microphone recorded
// in chunks on the meeting route, with the speaker reference of the echo gate), leaving it,
// pausing and resuming it, and its status. Each answers the meeting-mode status, and the window
// that did not ask learns it from "meeting-stt-state". The mode's flags and change counter are
// atomics the record key and the recording path read: the bodies change them only by swaps and
// increments and hold no lock across a recording start or cancel, the speaker reference or an
// emission.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

// `services` gives where the meeting speech engine is looked for.
void bind_meeting_mode_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
