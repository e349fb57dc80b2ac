#pragma once
// Bodies of the commands through which the pages drive the status-bar pill and the meeting pill:
// show, hold, dismiss and let clicks through the status bar; read, save, resize and reset its
// place; show and hide the meeting pill and bring the main window back from it. None creates a
// window.
//
// The three geometry changes run on the event-loop thread under its panic guard: at once when
// the command runs there, as it does in the program, and posted otherwise. Only the save of a
// new position answers its own failure, so the page learns that its drag was not kept; a failed
// resize or reset is only logged.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_status_bar_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
