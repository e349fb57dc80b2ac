#pragma once
// Binds the dictation module's command bodies: the record toggle, the end of a follow-up or
// problem recording, pasting the last result again, retrying a saved recording and bringing the
// main window forward from the meeting pill.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_dictation_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
